// Look-ups that several services share: the proxied device a request's
// headers name, the body of a request, and the configuration as a log line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "hostwarden/conf/records.h"
#include "keelkit/exception/error.h"
#include "keelkit/plugin/protocol/protocol.h"

namespace hostwarden::utility {

// The ESXi host or vCenter that the headers name: "Halvern-Esxi-Host-Id" when
// its first value is not empty, else "Halvern-Vcenter-Id"; the entry of that
// id in its group of the current core record (a copy), or none.
std::optional<conf::VirtualHostDetails> GetVirtualHostDetails(
    const keelkit::protocol::Headers& headers);

// The SNMP device named by "Halvern-Snmp-Device-Id" in the current core
// record (a copy), or none.
std::optional<conf::SNMPDeviceDetails> GetSNMPDeviceDetails(
    const keelkit::protocol::Headers& headers);

// Most bytes UpdateBodyBytes reads from a request body.
inline constexpr std::size_t kMaxBodyBytes = 64u << 20;

// A non-empty `body` as bytes; otherwise the whole body of the request (none:
// empty), with the read error. A body beyond kMaxBodyBytes is an error.
keelkit::Result<std::string> UpdateBodyBytes(const std::string& body,
                                             const keelkit::protocol::Request& request);

// `format` filled in with one value: with `proxyOnly` the core record's proxy
// setting, otherwise the whole core record as JSON text. Proxy user name and
// password, private key, registration token, registration hash and uninstall
// flag appear as "******" (when set); the record itself is not changed.
std::string FormatProxyConfigLog(std::string_view format, const conf::CoreConfig& config,
                                 bool proxyOnly);

}  // namespace hostwarden::utility
