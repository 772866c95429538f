// Property lists, XML and binary, as the agent reads them from other
// programs and files: the installed-applications list, the legacy agent's
// settings, and the package receipt, whose version the agent sets and writes
// back in binary form. A receipt that was rewritten must read again with the
// new version.
#include "keelkit/plist/plist.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/support/legacy.h"
#include "fuzz/support/scratch.h"
#include "keelkit/platform/files.h"
#include "keelkit/productversion/productversion.h"
#include "sonar-version-probe/vendorpackage/vendorpackage.h"

namespace {

constexpr const char* kVersion = "3.2.1";

void WriteWhole(const std::string& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n <= 0) std::abort();
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

void CheckReceipt(std::string_view input) {
    const std::string path = fuzzsupport::ScratchFolder() + "/receipt.plist";
    WriteWhole(path, input);
    if (keelkit::productversion::UpdateReceiptByLibrary(kVersion, path)) return;
    auto written = keelkit::platform::ReadFile(path, 64u << 20);
    if (written.err) std::abort();
    auto back = keelkit::plist::ParsePlist(written.value);
    if (back.err || plist_get_node_type(back.value.get()) != PLIST_DICT) std::abort();
    std::string version;
    if (!keelkit::plist::StringValue(plist_dict_get_item(back.value.get(), "PackageVersion"),
                                     version) ||
        version != kVersion) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string why;
    auto apps = sonar::vendorpackage::ParseInstalledSoftwares(input, &why);
    (void)apps;
    auto settings = hostwarden::utility::GetTarnelValuesFromLegacySettingPlist(
        fuzzsupport::LegacyHostReading(input), "", "fuzz");
    (void)settings;
    CheckReceipt(input);
    return 0;
}
