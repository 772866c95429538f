#include "hostwarden/utility/devices.h"

#include "hostwarden/conf/conf.h"
#include "keelkit/json/json.h"
#include "keelkit/runtime/util/format.h"

namespace hostwarden::utility {
namespace {

constexpr const char* kMasked = "******";

void Mask(std::string& value) {
    if (!value.empty()) value = kMasked;
}

}  // namespace

std::optional<conf::VirtualHostDetails> GetVirtualHostDetails(
    const keelkit::protocol::Headers& headers) {
    std::string header;
    for (const char* candidate : {"Halvern-Esxi-Host-Id", "Halvern-Vcenter-Id"}) {
        if (!headers.GetKeyValue(candidate).empty()) {
            header = candidate;
            break;
        }
    }
    if (header.empty()) return std::nullopt;
    auto core = conf::Get()->CoreConfig();
    if (!core || !core->VirtualHosts) return std::nullopt;
    auto group = conf::VmPluginHeaderConfigPathMap.find(header);
    if (group == conf::VmPluginHeaderConfigPathMap.end()) return std::nullopt;
    auto hosts = core->VirtualHosts->find(group->second);
    if (hosts == core->VirtualHosts->end()) return std::nullopt;
    auto entry = hosts->second.VirtualHostDetailsMap.find(headers.GetKeyValue(header));
    if (entry == hosts->second.VirtualHostDetailsMap.end()) return std::nullopt;
    return entry->second;
}

std::optional<conf::SNMPDeviceDetails> GetSNMPDeviceDetails(
    const keelkit::protocol::Headers& headers) {
    auto core = conf::Get()->CoreConfig();
    if (!core || !core->SNMPDevices) return std::nullopt;
    const auto& devices = core->SNMPDevices->DeviceDetailsMap;
    auto entry = devices.find(headers.GetKeyValue("Halvern-Snmp-Device-Id"));
    if (entry == devices.end()) return std::nullopt;
    return entry->second;
}

keelkit::Result<std::string> UpdateBodyBytes(const std::string& body,
                                             const keelkit::protocol::Request& request) {
    if (!body.empty()) return {body, {}};
    if (!request.Body) return {{}, {}};
    std::string out;
    char buf[16384];
    for (;;) {
        auto n = request.Body->Read(buf, sizeof buf);
        if (n.err) return {std::move(out), n.err};
        if (n.value == 0) return {std::move(out), {}};
        if (out.size() + n.value > kMaxBodyBytes) {
            return {{},
                    keelkit::Errorf("request body larger than %d bytes",
                                    static_cast<long long>(kMaxBodyBytes))};
        }
        out.append(buf, n.value);
    }
}

std::string FormatProxyConfigLog(std::string_view format, const conf::CoreConfig& config,
                                 bool proxyOnly) {
    // ProxySetting prints its credentials masked on its own.
    if (proxyOnly) return keelkit::util::Sprintf(format, config.ProxySetting);
    conf::CoreConfig shown = config;
    Mask(shown.ProxySetting.UserName);
    Mask(shown.ProxySetting.Password);
    Mask(shown.PrivateKey);
    Mask(shown.RegistrationToken);
    Mask(shown.RegistrationHash);
    Mask(shown.UninstallFlag);
    auto text = keelkit::json::Marshal(shown);
    return keelkit::util::Sprintf(format, text.err ? std::string("<unprintable>") : text.value);
}

}  // namespace hostwarden::utility
