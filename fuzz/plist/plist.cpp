// Property lists, XML and binary, as the agent reads them from other
// programs and files: the installed-applications list, the package receipt
// (whose version the agent sets and writes back in binary form, which must
// read again) and settings files.
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "keelkit/plist/plist.h"
#include "sonar-version-probe/vendorpackage/vendorpackage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    std::string why;
    auto apps = sonar::vendorpackage::ParseInstalledSoftwares(input, &why);
    (void)apps;

    auto receipt = keelkit::plist::ParsePlist(input);
    if (receipt.err || plist_get_node_type(receipt.value.get()) != PLIST_DICT) return 0;
    plist_dict_set_item(receipt.value.get(), "PackageVersion", plist_new_string("3.2.1"));
    char* bin = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(receipt.value.get(), &bin, &length);
    if (bin == nullptr) return 0;
    std::string written(bin, length);
    plist_to_bin_free(bin);
    if (keelkit::plist::ParsePlist(written).err) std::abort();
    return 0;
}
