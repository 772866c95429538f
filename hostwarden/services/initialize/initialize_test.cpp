#include "hostwarden/services/initialize/initialize.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "hostwarden/model/model.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::initialize {
namespace {

struct Capture : keelkit::logger::Writer {
    std::mutex m;
    std::string text;
    keelkit::Error Write(std::string_view d) override {
        std::lock_guard<std::mutex> l(m);
        text.append(d);
        return {};
    }
    keelkit::Error Close() override { return {}; }
    std::string Text() {
        std::lock_guard<std::mutex> l(m);
        return text;
    }
};

std::shared_ptr<Capture> CaptureLog() {
    auto& log = keelkit::logger::Get();
    auto c = log.GetConfig();
    c.LogLevel = keelkit::logger::DEBUG;
    c.Destination = keelkit::logger::Destination::STDERR;
    keelkit::logger::Update(c);
    auto cap = std::make_shared<Capture>();
    log.SetWriter(cap);
    return cap;
}

TEST(VelmoraPath, NearestProductFolderWins) {
    struct Case {
        std::string dir, root;
    };
    const Case cases[] = {
        {"/opt/Velmora/x/y", "/opt/Velmora"},
        {"/opt/Velmora/bin", "/opt/Velmora"},
        {"/opt/Velmora", "/opt/Velmora"},
        {"/a/Velmora/b/Velmora/c", "/a/Velmora/b/Velmora"},
        {".", ""},
        {"/opt/velmora/bin", ""},
        {"Velmora/bin", "Velmora"},
    };
    for (const auto& c : cases) EXPECT_EQ(FindVelmoraPath(c.dir), c.root) << c.dir;
}

TEST(ServiceInit, DefaultsBeforeAnyArguments) {
    serviceInit s;
    EXPECT_EQ(s.GetConfigPath(), "../config/hostwarden_cfg.json");
    EXPECT_EQ(s.GetLogFilePath(), "../log/hostwarden.log");
    EXPECT_EQ(s.GetRegToken(), "");
    EXPECT_EQ(s.GetQRVMInstallFlag(), "");
    EXPECT_EQ(s.GetExecutablePath(), "");
    EXPECT_EQ(s.GetVelmoraPath(), "");
    EXPECT_EQ(s.GetServiceName(), "com.Velmora.hostwarden");
}

TEST(ServiceInit, PositionalArguments) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string config, logPath, token, flag, product, service, exeDir, root;
    };
    const Case cases[] = {
        {"all six",
         {"/opt/Velmora/x/y/hostwarden", "/c.json", "/l.log", "run", "tok", "QRVM", "svc"},
         "/c.json",
         "/l.log",
         "tok",
         "QRVM",
         "QRVM",
         "svc",
         "/opt/Velmora/x/y",
         "/opt/Velmora"},
        {"empty argument 6 keeps the default service name",
         {"/opt/Velmora/bin/hostwarden", "", "", "", "", "", ""},
         "../config/hostwarden_cfg.json",
         "../log/hostwarden.log",
         "",
         "",
         "Velmora",
         "com.Velmora.hostwarden",
         "/opt/Velmora/bin",
         "/opt/Velmora"},
        {"six arguments set flag and product type alike",
         {"./hostwarden", "a.json", "b.log", "x", "t", "Other"},
         "a.json",
         "b.log",
         "t",
         "Other",
         "Other",
         "com.Velmora.hostwarden",
         ".",
         ""},
        {"program name only",
         {"hostwarden"},
         "../config/hostwarden_cfg.json",
         "../log/hostwarden.log",
         "",
         "",
         "Velmora",
         "com.Velmora.hostwarden",
         ".",
         ""},
    };
    for (const auto& c : cases) {
        model::ProductType.Set("Velmora");
        serviceInit s;
        s.SetupOsArgs(c.args);
        EXPECT_EQ(s.GetConfigPath(), c.config) << c.name;
        EXPECT_EQ(s.GetLogFilePath(), c.logPath) << c.name;
        EXPECT_EQ(s.GetRegToken(), c.token) << c.name;
        EXPECT_EQ(s.GetQRVMInstallFlag(), c.flag) << c.name;
        EXPECT_EQ(model::ProductType.Get(), c.product) << c.name;
        EXPECT_EQ(s.GetServiceName(), c.service) << c.name;
        EXPECT_EQ(s.GetExecutablePath(), c.exeDir) << c.name;
        EXPECT_EQ(s.GetVelmoraPath(), c.root) << c.name;
    }
}

TEST(ServiceInit, EmptyArgumentsNeverOverwriteEarlierValues) {
    serviceInit s;
    s.SetupOsArgs({"/opt/Velmora/bin/hostwarden", "/c.json", "/l.log", "", "tok", "F", "svc"});
    s.SetupOsArgs({"/opt/Velmora/bin/hostwarden", "", "", "", "", "", ""});
    EXPECT_EQ(s.GetConfigPath(), "/c.json");
    EXPECT_EQ(s.GetLogFilePath(), "/l.log");
    EXPECT_EQ(s.GetRegToken(), "tok");
    EXPECT_EQ(s.GetQRVMInstallFlag(), "F");
    EXPECT_EQ(s.GetServiceName(), "svc");
}

TEST(ServiceInit, SetupLogFileTakesOnlyArgumentTwo) {
    serviceInit s;
    s.SetupLogFile({"hostwarden", "/c.json"});
    EXPECT_EQ(s.GetLogFilePath(), "../log/hostwarden.log");
    s.SetupLogFile({"hostwarden", "/c.json", "/x.log"});
    EXPECT_EQ(s.GetLogFilePath(), "/x.log");
    EXPECT_EQ(s.GetConfigPath(), "../config/hostwarden_cfg.json");
}

TEST(ServiceInit, TokenNeverReachesTheLog) {
    auto cap = CaptureLog();
    const std::string token = "SECRET-REGISTRATION-TOKEN-1234";
    serviceInit s;
    s.SetupOsArgs({"./hostwarden", "", "", "", token, "", ""});
    EXPECT_EQ(s.GetRegToken(), token);
    std::string text = cap->Text();
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    EXPECT_NE(text.find("setupRegToken: Setting Token"), std::string::npos) << text;
    EXPECT_NE(text.find("GetRegToken: Returning registration token"), std::string::npos);
    EXPECT_NE(text.find("ErrFailedToProcess Unable to find Velmora in ."), std::string::npos)
        << text;
}

TEST(ServiceInitFactory, OneRecordPerProcess) {
    std::shared_ptr<model::ServiceInit> a, b;
    std::thread t1([&] { a = ServiceInitFactory{}.GetServiceInit(); });
    std::thread t2([&] { b = ServiceInitFactory{}.GetServiceInit(); });
    t1.join();
    t2.join();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, ServiceInitFactory{}.GetServiceInit());
}

}  // namespace
}  // namespace hostwarden::initialize
