#include "keelkit/encoding/sealedhex/sealedhex.h"
#include "tovrel/util/util.h"

namespace tovrel::util {

// The common key is the proxy-credential key that the agent's configuration
// store opens these values with.
keelkit::Result<std::string> EncryptWithCommonKey(std::string_view plain) {
    return keelkit::sealedhex::SealProxyCredential(plain);
}

keelkit::Result<std::string> DecryptWithCommonKey(std::string_view sealed) {
    return keelkit::sealedhex::OpenProxyCredential(sealed);
}

}  // namespace tovrel::util
