#include "tovrel/util/util.h"

namespace tovrel::util {

keelkit::Result<std::string> EncryptWithCommonKey(std::string_view) {
    return {{}, keelkit::exception::New("common key: not available")};
}

keelkit::Result<std::string> DecryptWithCommonKey(std::string_view) {
    return {{}, keelkit::exception::New("common key: not available")};
}

}  // namespace tovrel::util
