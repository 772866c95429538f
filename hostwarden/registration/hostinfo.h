// Facts about this machine that a registration reports, read through the
// platform layer (tools under the root prefix), and the legacy agent's ids.
//
// Tools: `sw_vers` ("-productName", "-productVersion"), `sysctl` ("-n",
// "hw.model") and `ioreg` ("-rd1", "-c", "IOPlatformExpertDevice"), each run
// without a shell, with a time limit and a bound on what it may print.
//
// Legacy ids: the legacy agent's "settings.plist" (XML or binary property
// list, read bounded) holds the unsigned integers "memberid" and "siteid" in
// its dictionary "controllerinfo" and "dcregid" in "machineinfo".
//
// Stateless; any task may call any function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keelkit/exception/error.h"

namespace hostwarden::registration {

inline constexpr const char* kLegacySettingsPlist =
    "/opt/local/share/halvern_mac/config/settings.plist";
inline constexpr const char* kSwVers = "/usr/bin/sw_vers";
inline constexpr const char* kSysctl = "/usr/sbin/sysctl";
inline constexpr const char* kIoreg = "/usr/sbin/ioreg";
// Most bytes of the settings file or of a tool's output that are read.
inline constexpr std::size_t kMaxHostInput = 1u << 20;

// `sw_vers -productName` without trailing line feeds.
keelkit::Result<std::string> OSName();
// `sw_vers -productVersion`, trimmed, lower case.
keelkit::Result<std::string> OSVersion();
// The system's host name.
keelkit::Result<std::string> HostName();
// The hardware addresses of the network interfaces (MACAddressesText).
keelkit::Result<std::string> MACAddresses();
// The "IOPlatformUUID" of `ioreg`; an error when the output has none.
keelkit::Result<std::string> SystemIdentifier();
// `sysctl -n hw.model` with line feeds at either end removed.
keelkit::Result<std::string> GetModelName(const std::string& transactionID);

// Each address as lower-case two-digit hex bytes joined by ":", the texts
// sorted ascending and joined by ","; empty and all-zero addresses are left
// out, and an address that two interfaces share is written once.
std::string MACAddressesText(const std::vector<std::vector<std::uint8_t>>& addresses);
// The value of "IOPlatformUUID" in `ioreg` output; "" when absent.
std::string ParseIOPlatformUUID(std::string_view ioregOutput);
// True when the model, in lower case, contains "virtual" or "vmware".
bool IsVirtualModel(std::string_view model);

// The three legacy numbers as decimal texts.
struct LegacySettings {
    std::string MemberID;
    std::string SiteID;
    std::string RegID;
};

// Reads the legacy settings file. A file that cannot be read is the error;
// content that is not a property list gives three empty texts; a value of
// the wrong type gives three empty texts and sets `wrongType`.
keelkit::Result<LegacySettings> ReadLegacySettings(bool* wrongType = nullptr);
// The same for property-list bytes.
LegacySettings ParseLegacySettings(std::string_view data, bool* wrongType = nullptr);

// "P<member>S<site>R<reg>".
std::string LegacyRegIDText(const std::string& member, const std::string& site,
                            const std::string& reg);
// True for a decimal unsigned integer greater than zero.
bool PositiveDecimal(std::string_view text);

}  // namespace hostwarden::registration
