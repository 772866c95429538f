#include "hostwarden/utility/devices.h"

#include <gtest/gtest.h>

#include "hostwarden/conf/conf.h"
#include "keelkit/plugin/protocol/stream.h"

namespace hostwarden::utility {
namespace {

using keelkit::protocol::Headers;

class Devices : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = conf::Get()->CoreConfig();
        conf::CoreConfig core = conf::NewCoreConfig();
        core.VirtualHosts = std::map<std::string, conf::VirtualHosts>{
            {"EsxiHosts", {{{"esx-1", {"ep-esx", "10.0.0.1"}}}}},
            {"VCenters", {{{"vc-1", {"ep-vc", "10.0.0.2"}}}}},
        };
        core.SNMPDevices = conf::SNMPDevices{{{"snmp-1", {"ep-snmp"}}}};
        conf::Get()->StoreCoreConfig(std::make_shared<const conf::CoreConfig>(core));
    }
    void TearDown() override { conf::Get()->StoreCoreConfig(saved_); }
    std::shared_ptr<const conf::CoreConfig> saved_;
};

TEST_F(Devices, VirtualHostOfTheHeaders) {
    struct Case {
        const char* why;
        Headers headers;
        std::string endpoint;  // "" for none
    };
    const Case cases[] = {
        {"ESXi header", {{"Halvern-Esxi-Host-Id", {"esx-1"}}}, "ep-esx"},
        {"empty ESXi header gives way to vCenter",
         {{"Halvern-Esxi-Host-Id", {""}}, {"Halvern-Vcenter-Id", {"vc-1"}}},
         "ep-vc"},
        {"ESXi header wins when set",
         {{"Halvern-Esxi-Host-Id", {"esx-1"}}, {"Halvern-Vcenter-Id", {"vc-1"}}},
         "ep-esx"},
        {"neither header", {{"Other", {"x"}}}, ""},
        {"header names are exact", {{"halvern-esxi-host-id", {"esx-1"}}}, ""},
        {"unknown id", {{"Halvern-Vcenter-Id", {"vc-9"}}}, ""},
    };
    for (const Case& c : cases) {
        auto found = GetVirtualHostDetails(c.headers);
        EXPECT_EQ(found ? found->EndpointID : "", c.endpoint) << c.why;
    }
}

TEST_F(Devices, NothingConfiguredGivesNone) {
    conf::Get()->StoreCoreConfig(std::make_shared<const conf::CoreConfig>(conf::NewCoreConfig()));
    EXPECT_FALSE(GetVirtualHostDetails({{"Halvern-Esxi-Host-Id", {"esx-1"}}}));
    EXPECT_FALSE(GetSNMPDeviceDetails({{"Halvern-Snmp-Device-Id", {"snmp-1"}}}));
}

TEST_F(Devices, SNMPDeviceOfTheHeaders) {
    EXPECT_EQ(GetSNMPDeviceDetails({{"Halvern-Snmp-Device-Id", {"snmp-1"}}})->EndpointID,
              "ep-snmp");
    EXPECT_FALSE(GetSNMPDeviceDetails({}));
}

TEST(Body, GivenTextElseTheRequestBody) {
    keelkit::protocol::Request request;
    EXPECT_EQ(UpdateBodyBytes("given", request).value, "given");
    EXPECT_EQ(UpdateBodyBytes("", request).value, "");
    request.Body = std::make_shared<keelkit::protocol::BytesReader>(std::string(40000, 'b'));
    auto r = UpdateBodyBytes("", request);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.value, std::string(40000, 'b'));
}

TEST(ProxyLog, SecretsAreMaskedAndTheRecordKeepsThem) {
    conf::CoreConfig core = conf::NewCoreConfig();
    core.ProxySetting.IP = "10.9.9.9";
    core.ProxySetting.Port = 3128;
    core.ProxySetting.UserName = "proxy-user";
    core.ProxySetting.Password = "proxy-pass";
    core.PrivateKey = "-----BEGIN RSA PRIVATE KEY-----abc";
    core.RegistrationToken = "reg-token";
    core.RegistrationHash = "reg-hash";
    core.UninstallFlag = "sealed-flag";
    std::string proxy =
        FormatProxyConfigLog("Proxy available in agent config file: %+v", core, true);
    std::string whole = FormatProxyConfigLog("Config: %+v", core, false);
    EXPECT_NE(proxy.find("IP:10.9.9.9 Port:3128 UserName:****** Password:******"),
              std::string::npos)
        << proxy;
    EXPECT_NE(whole.find("\"PrivateKey\":\"******\""), std::string::npos) << whole;
    EXPECT_NE(whole.find("\"IP\":\"10.9.9.9\""), std::string::npos) << whole;
    for (const char* secret :
         {"proxy-user", "proxy-pass", "PRIVATE KEY", "reg-token", "reg-hash", "sealed-flag"}) {
        EXPECT_EQ(proxy.find(secret), std::string::npos) << secret;
        EXPECT_EQ(whole.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(core.ProxySetting.Password, "proxy-pass");
}

}  // namespace
}  // namespace hostwarden::utility
