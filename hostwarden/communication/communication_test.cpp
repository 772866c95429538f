/*
 * Checks the URLs that BuildURL forms from message headers and a configuration built in the test;
 * nothing is sent. One core record serves both the configuration handed to BuildURL and the device
 * look-ups, so an edit to it reaches both. A table of header sets runs first on fixed base URLs,
 * then the agent service URL is swapped to try registration paths, and last the endpoint id is
 * emptied. Each step inherits what the one before left in that record.
 */
#include "hostwarden/communication/communication.h"

#include <gtest/gtest.h>

namespace hostwarden::communication {
namespace {

using namespace std::chrono_literals;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// An empty list gives headers with no entries, which the "no broker path" row relies on.
keelkit::protocol::Headers Make(const HeaderList& list) {
    keelkit::protocol::Headers h;
    for (const auto& [k, v] : list) h.SetKeyValue(k, v);
    return h;
}

TEST(BuildURL, RulesTable) {
    conf::Parts parts = conf::Get()->Snapshot();
    // The snapshot shares its records with the process-wide configuration, so the core record is
    // copied before it is edited.
    auto core = std::make_shared<conf::CoreConfig>(*parts.Core);
    core->AgentServiceURL = "https://data.example/agent/v1";
    core->HeartbeatServiceURL = "http://hb.example/agent/v1";
    core->HeartbeatServiceSecureURL = "https://hbs.example/agent/v1";
    core->EndpointID = "EP";
    core->SNMPDevices = conf::SNMPDevices{{{"snmp-1", {"EP-SNMP"}}}};
    core->VirtualHosts = std::map<std::string, conf::VirtualHosts>{
        {"EsxiHosts", conf::VirtualHosts{{{"esx-1", {"EP-ESX", ""}}}}},
        {"VCenters", conf::VirtualHosts{{{"vc-1", {"EP-VC", ""}}}}}};
    // The test keeps its own non-const pointer to this record: later edits through `core` show in
    // `parts` without storing it again.
    parts.Core = core;
    struct Case {
        const char* why;
        HeaderList headers;
        std::string want;  // "" : ErrEndpointIDNotDefined
    } cases[] = {
        {"broker path",
         {{"Halvern-Plugin-Broker-Path", "/x"}},
         "https://data.example/agent/v1/EP/x"},
        {"no broker path", {}, "https://data.example/agent/v1/EP"},
        {"webhook wins",
         {{"Content-Webhook", "  https://hook.example/a  "}, {"Halvern-Plugin-Broker-Path", "/x"}},
         "https://hook.example/a"},
        {"plain heartbeat",
         {{"Halvern-HTTP-Secure", "false"}, {"Halvern-Plugin-Broker-Path", "/heartbeat"}},
         "http://hb.example/agent/v1/EP/heartbeat"},
        {"secure heartbeat",
         {{"Halvern-HTTP-Secure", "heartbeatSecureTrue"}},
         "https://hbs.example/agent/v1/EP"},
        {"False is not false",
         {{"Halvern-HTTP-Secure", "False"}},
         "https://data.example/agent/v1/EP"},
        {"registration on a v1 base",
         {{"Halvern-Plugin-Communication-Path", "/registration"}},
         "https://data.example/agent/v2/registration"},
        {"other communication path",
         {{"Halvern-Plugin-Communication-Path", "/endpoint/EP/installStatus"}},
         "https://data.example/agent/v1/endpoint/EP/installStatus"},
        {"snmp device",
         {{"Halvern-Probe-Endpointid", "EP"}, {"Halvern-Snmp-Device-Id", "snmp-1"}},
         "https://data.example/agent/v1/EP-SNMP"},
        {"esxi host",
         {{"Halvern-Probe-Endpointid", "EP"}, {"Halvern-Esxi-Host-Id", "esx-1"}},
         "https://data.example/agent/v1/EP-ESX"},
        {"vcenter",
         {{"Halvern-Probe-Endpointid", "EP"}, {"Halvern-Vcenter-Id", "vc-1"}},
         "https://data.example/agent/v1/EP-VC"},
        {"unknown snmp device",
         {{"Halvern-Probe-Endpointid", "EP"}, {"Halvern-Snmp-Device-Id", "nope"}},
         ""},
    };
    // Look-ups over the record in use, as the host utilities answer them.
    DeviceLookups devices{
        [&](const keelkit::protocol::Headers& h) -> std::optional<conf::VirtualHostDetails> {
            std::string group = "EsxiHosts";
            std::string id = h.GetKeyValue("Halvern-Esxi-Host-Id");
            // A missing ESXi header reads as empty and moves the search to the vCenter group, so
            // the ESXi id wins when both are present.
            if (id.empty()) {
                group = "VCenters";
                id = h.GetKeyValue("Halvern-Vcenter-Id");
            }
            // at() throws for an absent group; the record above holds both groups, even for an id
            // that is unknown.
            auto& hosts = core->VirtualHosts->at(group).VirtualHostDetailsMap;
            if (!hosts.count(id)) return std::nullopt;
            return hosts.at(id);
        },
        [&](const keelkit::protocol::Headers& h) -> std::optional<conf::SNMPDeviceDetails> {
            auto& all = core->SNMPDevices->DeviceDetailsMap;
            auto id = h.GetKeyValue("Halvern-Snmp-Device-Id");
            // For "nope" this finds nothing, and the row expects an error, not a fall back to the
            // agent's own "EP".
            if (!all.count(id)) return std::nullopt;
            return all.at(id);
        }};
    for (const auto& c : cases) {
        auto r = BuildURL(Make(c.headers), parts, devices, "t");
        // An empty `want` marks a row that must fail, so such a row checks the error text and not
        // the URL.
        if (c.want.empty()) {
            EXPECT_EQ(r.err.Text(), "ErrEndpointIDNotDefined") << c.why;
        } else {
            EXPECT_FALSE(r.err) << c.why;
            EXPECT_EQ(r.value, c.want) << c.why;
        }
    }
    // Only the base path's last "v1" segment becomes the registration version.
    const struct {
        std::string base, want;
    } registrationBases[] = {
        {"https://data.example/api1/v1", "https://data.example/api1/v2/registration"},
        {"https://host1/v1", "https://host1/v2/registration"},
        {"https://host1:8443/v1/agent/v1", "https://host1:8443/v1/agent/v2/registration"},
        {"https://data.example/agent", "https://data.example/agent/registration"},
    };
    for (const auto& c : registrationBases) {
        core->AgentServiceURL = c.base;
        EXPECT_EQ(BuildURL(Make({{"Halvern-Plugin-Communication-Path", "/registration"}}), parts,
                           devices, "t")
                      .value,
                  c.want)
            << c.base;
    }
    // Done last because the table rows need "EP" in the record.
    core->EndpointID = "";
    EXPECT_TRUE(BuildURL({}, parts, devices, "t").err.HasCode("ErrEndpointIDNotDefined"));
}

}  // namespace
}  // namespace hostwarden::communication
