#include "sonar-version-probe/system/system.h"

#include <memory>

#include "keelkit/exception/exception.h"
#include "keelkit/platform/files.h"
#include "keelkit/platform/process.h"
#include "keelkit/platform/root.h"
#include "sonar-version-probe/model/model.h"
#include "sonar-version-probe/system/command.h"
#include "sonar-version-probe/system/plist.h"

namespace sonar::system {
namespace {

// A receipt is a few hundred bytes; refuse anything absurd.
constexpr std::size_t kMaxReceiptBytes = 4u << 20;

}  // namespace

keelkit::Result<std::string> ReadVersionFile(const std::string& path) {
    if (auto err = model::RefuseSpecialFile(path)) return {std::string(), err};
    auto text = keelkit::platform::ReadFile(path, 1u << 20);
    if (text.err) return {std::string(), text.err};
    std::string value = std::move(text.value);
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return {std::move(value), nullptr};
}

keelkit::Result<std::string> WriteVersionFile(const std::string& path, std::string_view version) {
    std::string text = model::GetSemanticVersion(version);
    return {text, keelkit::platform::WriteFileAtomic(path, text, 0644)};
}

keelkit::Error UpdateReceiptByCommand(const std::vector<std::string>& launcher,
                                      std::string_view version, const std::string& receiptPath,
                                      std::chrono::milliseconds limit) {
    CommandSpec cmdSpec;
    cmdSpec.deadline = std::chrono::steady_clock::now() + limit;
    cmdSpec.argv = launcher;
    for (std::string_view a : {std::string_view("-replace"), std::string_view("PackageVersion"),
                               std::string_view("-string"), version}) {
        cmdSpec.argv.emplace_back(a);
    }
    cmdSpec.argv.push_back(receiptPath);
    cmdSpec.captureStderr = true;
    auto run = RunCommand(cmdSpec);
    if (run.err) return run.err;
    return RunError(run.value);
}

keelkit::Error UpdateReceiptByLibrary(std::string_view version, const std::string& receiptPath) {
    if (auto err = model::RefuseSpecialFile(receiptPath)) return err;
    auto data = keelkit::platform::ReadFile(receiptPath, kMaxReceiptBytes);
    if (data.err) return data.err;
    auto parsed = ParsePlist(data.value);
    if (parsed.err) return keelkit::Errorf("%s: %w", receiptPath, parsed.err);
    const PlistPtr& root = parsed.value;
    if (plist_get_node_type(root.get()) != PLIST_DICT) {
        return keelkit::Errorf("%s: property list is not a dictionary", receiptPath);
    }
    std::string text(version);
    plist_dict_set_item(root.get(), "PackageVersion", plist_new_string(text.c_str()));
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root.get(), &bin, &length);
    if (bin == nullptr || length == 0) {
        if (bin != nullptr) plist_to_bin_free(bin);
        return keelkit::Errorf("%s: cannot encode property list", receiptPath);
    }
    std::string encoded(bin, length);
    plist_to_bin_free(bin);
    return keelkit::platform::WriteFileAtomic(receiptPath, encoded, 0644);
}

bool IsExecutableFile(const std::string& /*path*/, const struct stat& info) {
    return !S_ISDIR(info.st_mode) && (info.st_mode & 0111) != 0;
}

std::function<keelkit::Error(const std::string&)> updateVelmoraVersionPkgutil =
    [](const std::string& version) -> keelkit::Error {
    std::string receipt = keelkit::platform::Path(kReceiptPath);
    auto err = UpdateReceiptByCommand({keelkit::platform::ToolPath(kPlutilPath)}, version, receipt);
    if (!err) return nullptr;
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
    if (written.err) return written;
    return {written.value, updateVelmoraVersionPkgutil(written.value)};
};

}  // namespace sonar::system
