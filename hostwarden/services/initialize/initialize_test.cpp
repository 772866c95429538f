/*
 * Feeds argument lists to the command-line record and compares everything its getters return with
 * the expected values. Most tests build their own record, so cases do not affect each other,
 * except through the process-wide product type, which the table test resets before each case. The
 * log test captures output to show what is and is not written, and the last test uses the real
 * shared record from two threads.
 */
#include "hostwarden/services/initialize/initialize.h"

#include <gtest/gtest.h>

#include <ostream>
#include <thread>

#include "hostwarden/model/model.h"
#include "tests/support/testutil/logcapture/logcapture.h"

namespace hostwarden::initialize {
namespace {

using testutil::CaptureLog;

TEST(VelmoraPath, NearestProductFolderWins) {
    struct Case {
        std::string dir, root;
    };
    // Covers the folder itself, a nested product folder where the inner one wins, a relative path,
    // and a lower-case "velmora", which does not count as a match.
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

// What the record hands out, field by field.
struct Seen {
    // The order matters: Read and the expected rows fill these by position, and as all are
    // strings, a swapped pair would still compile.
    std::string config, logPath, token, flag, product, service, exeDir, root;
    bool operator==(const Seen&) const = default;
    // Lets a failed comparison print the fields instead of raw bytes.
    friend std::ostream& operator<<(std::ostream& o, const Seen& s) {
        return o << "{" << s.config << " " << s.logPath << " " << s.token << " " << s.flag << " "
                 << s.product << " " << s.service << " " << s.exeDir << " " << s.root << "}";
    }
};

Seen Read(serviceInit& s) {
    return {s.GetConfigPath(),      s.GetLogFilePath(),       s.GetRegToken(),
            s.GetQRVMInstallFlag(), model::ProductType.Get(), s.GetServiceName(),
            s.GetExecutablePath(),  s.GetVelmoraPath()};
}

TEST(ServiceInit, PositionalArguments) {
    struct Case {
        std::string name;
        // Each inner list is one SetupOsArgs call on the same record, so two lists show what a
        // second call keeps or replaces.
        std::vector<std::vector<std::string>> calls;
        Seen want;
    };
    // Positions count from the program name at 0. In "all six", "run" is argument 3 and appears
    // nowhere in the expected row, while "QRVM" at 5 appears twice. A list of six strings ends at
    // argument 5, so the service name falls back to its default.
    const Case cases[] = {
        {"no arguments yet",
         {},
         {"../config/hostwarden_cfg.json", "../log/hostwarden.log", "", "", "Velmora",
          "com.Velmora.hostwarden", "", ""}},
        {"all six",
         {{"/opt/Velmora/x/y/hostwarden", "/c.json", "/l.log", "run", "tok", "QRVM", "svc"}},
         {"/c.json", "/l.log", "tok", "QRVM", "QRVM", "svc", "/opt/Velmora/x/y", "/opt/Velmora"}},
        {"empty argument 6 keeps the default service name",
         {{"/opt/Velmora/bin/hostwarden", "", "", "", "", "", ""}},
         {"../config/hostwarden_cfg.json", "../log/hostwarden.log", "", "", "Velmora",
          "com.Velmora.hostwarden", "/opt/Velmora/bin", "/opt/Velmora"}},
        {"six arguments set flag and product type alike",
         {{"./hostwarden", "a.json", "b.log", "x", "t", "Other"}},
         {"a.json", "b.log", "t", "Other", "Other", "com.Velmora.hostwarden", ".", ""}},
        {"program name only",
         {{"hostwarden"}},
         {"../config/hostwarden_cfg.json", "../log/hostwarden.log", "", "", "Velmora",
          "com.Velmora.hostwarden", ".", ""}},
        {"empty arguments never overwrite earlier values",
         {{"/opt/Velmora/bin/hostwarden", "/c.json", "/l.log", "", "tok", "F", "svc"},
          {"/opt/Velmora/bin/hostwarden", "", "", "", "", "", ""}},
         {"/c.json", "/l.log", "tok", "F", "F", "svc", "/opt/Velmora/bin", "/opt/Velmora"}},
        {"a later start elsewhere keeps the product root found before",
         {{"/opt/Velmora/bin/hostwarden"}, {"/usr/local/bin/hostwarden"}},
         {"../config/hostwarden_cfg.json", "../log/hostwarden.log", "", "", "Velmora",
          "com.Velmora.hostwarden", "/usr/local/bin", "/opt/Velmora"}},
    };
    for (const auto& c : cases) {
        // The product type outlives each record; without this reset, "QRVM" from one case would
        // show up in the next.
        model::ProductType.Set("Velmora");
        serviceInit s;
        // The first case has no calls, so it reads the values set by the constructor.
        for (const auto& args : c.calls) s.SetupOsArgs(args);
        EXPECT_EQ(Read(s), c.want) << c.name;
    }
}

TEST(ServiceInit, SetupLogFileTakesOnlyArgumentTwo) {
    serviceInit s;
    // Two strings end at argument 1, so the log path keeps its default. The configuration path
    // given here must be ignored as well, which the last check confirms.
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
    // Only argument 4 carries a value, so the product type is left alone. The folder "." has no
    // product root, which produces the error line looked for below.
    s.SetupOsArgs({"./hostwarden", "", "", "", token, "", ""});
    // Comes before the text is taken, so the getter's own log line is searched for the token too.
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
    // Each thread writes its own pointer and both are joined before the comparison. Separate
    // factory objects show that the record belongs to the process, not to a factory.
    std::thread t1([&] { a = ServiceInitFactory{}.GetServiceInit(); });
    std::thread t2([&] { b = ServiceInitFactory{}.GetServiceInit(); });
    t1.join();
    t2.join();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, ServiceInitFactory{}.GetServiceInit());
}

}  // namespace
}  // namespace hostwarden::initialize
