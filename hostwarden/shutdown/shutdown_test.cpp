/*
 * Drives the listener against a service folder under a temporary root, where a status file plays
 * the service and a stop-requests file records what was asked of it. Two tests run the whole loop
 * on a second thread, to cover the hand-over through the queue and the passing on of a crash. The
 * others call Handle or the formatter directly. Captured log text serves as evidence beside the
 * recorded reports.
 */
#include "hostwarden/shutdown/shutdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "keelkit/runtime/logger/logger.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::shutdown {
namespace {

const std::string kService = "com.Velmora.hostwarden";
const std::string kFolder = "/var/run/velmora-services/com.Velmora.hostwarden/";

struct Report {
    std::string name;
    std::string transactionID;
    std::string text;
};

// A listener over its own queue whose reports land in `reports`.
struct ListenerRig {
    // Declared before the listener, which keeps a reference to the queue and, through its report
    // lambda, writes to reports; members are built in this order and destroyed in reverse.
    model::Channel<Command> queue{0};
    std::vector<Report> reports;
    Listener listener{
        queue, [] { return kService; },
        [this](const std::string& name, const std::string& tx, const keelkit::Error& err) {
            reports.push_back({name, tx, err.Text()});
        },
        keelkit::logger::Get()};
};

TEST(StopCommand, ReportsThenStopsARunningService) {
    testutil::TempRoot root;
    root.UseAsRoot();
    root.WriteFile(kFolder + "status", "running\n");
    auto cap = testutil::CaptureLog();
    ListenerRig rig;
    std::thread listener([&] { rig.listener.Run(); });

    // The send returns only once the listener took the command.
    ASSERT_TRUE(rig.queue.Send(Command{"", "goroutine 1 trace", nullptr, ""}));
    // Closing makes the next Receive come back empty, which ends Run; without it the join would
    // wait forever. The join also makes the listener's writes visible to the checks below.
    rig.queue.Close();
    listener.join();

    ASSERT_EQ(rig.reports.size(), 1u);
    EXPECT_EQ(rig.reports[0].name, "");  // the crash record's subType becomes " Crashed"
    EXPECT_EQ(rig.reports[0].text, "goroutine 1 trace");
    EXPECT_EQ(root.ReadFile(kFolder + "stop-requests"), "stop\n");
    EXPECT_EQ(root.ReadFile(kFolder + "status"), "stopped\n");
    EXPECT_EQ(cap->Count("ErrFailedToStopAgent"), 0) << cap->Text();
    // Run logs the name before each Receive: once before the command and once before the wait that
    // finds the queue closed.
    EXPECT_EQ(cap->Count("ServiceName: com.Velmora.hostwarden"), 2) << cap->Text();
}

TEST(StopCommand, ServiceStatesThatAskNothingOfTheServiceManager) {
    struct Case {
        const char* why;
        const char* status;  // nullptr: the service is not installed
        const char* logged;  // "" : no error line
    };
    const Case cases[] = {
        {"a stopped service is left alone and nothing is logged", "stopped\n", ""},
        {"a service that is not installed cannot be opened", nullptr,
         "ErrFailedToStopAgent StopService: Failed to open service manager Unable to find "
         "com.Velmora.hostwarden Service"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        testutil::TempRoot root;
        root.UseAsRoot();
        if (c.status) root.WriteFile(kFolder + "status", c.status);
        auto cap = testutil::CaptureLog();
        ListenerRig rig;
        rig.listener.Handle(Command{"Main", "trace", nullptr, "tx-1"});
        EXPECT_EQ(rig.reports.size(), 1u);  // reported in every case
        // Handle returns before Stop in both cases: the first at the running check, the second at
        // the manager's error.
        EXPECT_EQ(root.ReadFile(kFolder + "stop-requests"), "");
        if (*c.logged) {
            EXPECT_EQ(cap->Count(c.logged), 1) << cap->Text();
        } else {
            EXPECT_EQ(cap->Count("ErrFailedToStopAgent"), 0) << cap->Text();
        }
    }
}

TEST(StopCommand, TheLogLineNeverShowsTheConfigurationRecord) {
    Command c{"Main", "trace", nullptr, "tx"};
    EXPECT_EQ(keelkit::util::Sprintf("%+v", c),
              "{Name:Main Trace:trace Conf:<nil> TransactionID:tx}");
}

TEST(StopCommand, ACrashWhileHandlingIsLoggedAndPassedOn) {
    testutil::TempRoot root;
    root.UseAsRoot();
    testutil::ScopedEnv scale("VELMORA_TIME_SCALE", "1000");
    auto cap = testutil::CaptureLog();
    model::Channel<Command> queue(0);
    Listener listener(
        queue, [] { return kService; },
        [](const std::string&, const std::string&, const keelkit::Error&) {
            throw std::runtime_error("report exploded");
        },
        keelkit::logger::Get());
    std::atomic<bool> thrown{false};
    std::thread t([&] {
        // An exception that left the thread's function would end the process, so it is caught here
        // and turned into a flag.
        try {
            listener.Run();
        } catch (const std::runtime_error&) {
            thrown = true;
        }
    });
    queue.Send(Command{"", "trace", nullptr, "tx-9"});
    t.join();
    EXPECT_TRUE(thrown);
    // The expected text stops where the captured stack begins, since the test does not fix what
    // the stack holds.
    EXPECT_EQ(cap->Count("ErrFailedToStopAgent StopService: Failed to stop Agent Gracefully "
                         "report exploded, trace is "),
              1)
        << cap->Text();
}

}  // namespace
}  // namespace hostwarden::shutdown
