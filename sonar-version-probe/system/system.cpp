/*
 * Binds the version file and receipt routines to this program's prefixed paths and sets the common
 * options for child processes. Writing goes to the version file first and then, with the cut text
 * that write returned, to the receipt. The operations are replaceable function objects, and
 * SetProductVersion looks up the receipt step when it is called, so a replacement takes effect
 * there too.
 */
#include "sonar-version-probe/system/system.h"

#include <memory>

#include "keelkit/exception/exception.h"
#include "keelkit/platform/root.h"
#include "keelkit/productversion/productversion.h"
#include "sonar-version-probe/model/model.h"

namespace sonar::system {

using keelkit::productversion::kPlutilPath;
using keelkit::productversion::kReceiptPath;
using keelkit::productversion::kVersionFilePath;
using keelkit::productversion::ReadVersionFile;
using keelkit::productversion::UpdateReceiptByCommand;
using keelkit::productversion::UpdateReceiptByLibrary;
using keelkit::productversion::WriteVersionFile;

keelkit::platform::ProcessSpec NewCommandSpec(std::vector<std::string> argv) {
    keelkit::platform::ProcessSpec cmdSpec;
    cmdSpec.argv = std::move(argv);
    cmdSpec.newProcessGroup = true;
    cmdSpec.endGroupAtExit = true;
    cmdSpec.stdinMode = keelkit::platform::Stdio::Null;
    return cmdSpec;
}

bool IsExecutableFile(const std::string& /*path*/, const struct stat& info) {
    // One execute bit for owner, group or others is enough: 0654 & 0111 leaves 0010. The type
    // comes from the given stat, so a link described by lstat counts as a non-directory.
    return !S_ISDIR(info.st_mode) && (info.st_mode & 0111) != 0;
}

std::function<keelkit::Error(const std::string&)> updateVelmoraVersionPkgutil =
    [](const std::string& version) -> keelkit::Error {
    std::string receipt = keelkit::platform::Path(kReceiptPath);
    auto err = UpdateReceiptByCommand({keelkit::platform::ToolPath(kPlutilPath)}, version, receipt);
    if (!err) return nullptr;
    // The command's error is dropped here; the caller sees only the library's outcome.
    return UpdateReceiptByLibrary(version, receipt);
};

std::function<keelkit::Result<std::string>(const std::string&)> GetProductVersion =
    [](const std::string& productType) -> keelkit::Result<std::string> {
    if (productType != model::ProductType()) return {std::string(), nullptr};
    return ReadVersionFile(keelkit::platform::Path(kVersionFilePath));
};

std::function<keelkit::Result<std::string>(const std::string&, const std::string&,
                                           const std::string&)>
    SetProductVersion = [](const std::string& productType, const std::string& /*txn*/,
                           const std::string& version) -> keelkit::Result<std::string> {
    if (productType != model::ProductType()) return {std::string(), nullptr};
    auto written = WriteVersionFile(keelkit::platform::Path(kVersionFilePath), version);
    // A failed write returns before the receipt is touched, so the receipt does not get ahead of
    // the version file.
    if (written.err) return written;
    // A receipt error comes back together with the cut version, because the version file has
    // already been written by then.
    return {written.value, updateVelmoraVersionPkgutil(written.value)};
};

}  // namespace sonar::system
