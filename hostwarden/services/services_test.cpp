/*
 * Tests the long-running plugin, shutdown and logging services through their public calls. The
 * first two run against a Rig, a factory whose fakes write what they were asked to do into one
 * shared Journal, so that a test can compare the events and, where it matters, their order. The
 * logging tests use the real pipe server instead: they dial sockets under a temporary root and
 * look at the captured log. Where a service works on another thread, the tests poll for the effect
 * before they go on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/mailbox.h"
#include "hostwarden/model/transport.h"
#include "hostwarden/services/logging.h"
#include "hostwarden/services/lrp.h"
#include "hostwarden/services/shutdownsvc.h"
#include "keelkit/namedpipes/namedpipes.h"
#include "keelkit/platform/root.h"
#include "tests/support/emptyfactory/emptyfactory.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::services {
namespace {

using namespace std::chrono_literals;

// What happened, in order, across every fake of one test.
struct Journal {
    // Needed because Stop destroys adapters on several threads, which may all call Add at once.
    std::mutex m;
    std::vector<std::string> events;
    void Add(const std::string& e) {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(e);
    }
    // Returns a copy, so that a comparison does not read the vector while another thread adds to
    // it.
    std::vector<std::string> Get() {
        std::lock_guard<std::mutex> lock(m);
        return events;
    }
};

// Records Init and Destroy, the two calls the long-running plugin service makes to act on an
// adapter; the rest are stubs.
class FakeAdapter : public model::PluginAdapter {
  public:
    FakeAdapter(std::string name, Journal& j) : name(std::move(name)), journal(j) {}
    keelkit::Error Destroy(std::optional<bool> removal) override {
        // An absent flag and a false one look the same, "destroy alpha"; true gives "destroy alpha
        // removal".
        journal.Add("destroy " + name + (removal.value_or(false) ? " removal" : ""));
        return nullptr;
    }
    keelkit::Result<model::IPCResponse> Do(model::PluginContext&) override { return {}; }
    keelkit::Error Init() override {
        // Recorded before the outcome is decided, so a failing Init still leaves its "init" event.
        journal.Add("init " + name);
        return failInit ? keelkit::exception::New("plugin " + name + " unreachable") : nullptr;
    }
    std::string PluginName() override { return name; }
    keelkit::Error UpdateConfig(model::PluginContext&, const keelschema::agent::MailboxMessage&,
                                const std::vector<keelkit::config::UpdatedConfig>&) override {
        return nullptr;
    }
    // Public so that a test can switch it on after the Rig has made the adapter.
    bool failInit = false;

  private:
    std::string name;
    Journal& journal;
};

class FakeNames : public model::NameService {
  public:
    std::set<std::string> known;
    void AddPlugin(const std::string&, const model::Plugin&) override {}
    model::PluginMatch GetPlugin(const std::string& path) override {
        // The empty match is what makes getPipedAdapters report the plugin as not available and
        // skip it.
        if (!known.count(path)) return {};
        model::Plugin p;
        // The configuration key becomes the plugin's name, and Rig::GetPluginAdapter finds the
        // adapter by that name.
        p.Name = path;
        return {p, ""};
    }
    keelkit::Error RegisterPlugins() override { return nullptr; }
};

class FakeErrors : public model::ErrorMessageService {
  public:
    explicit FakeErrors(Journal& j) : journal(j) {}
    void HandleError(const std::string& module, const std::string& code, const keelkit::Error& err,
                     model::Transaction& tx) override {
        // Puts all four parts into one string, so that a single comparison also checks the
        // transaction id.
        journal.Add("error " + module + " " + code + " " + err.Text() + " " + tx.TransactionID);
    }

  private:
    Journal& journal;
};

class FakeSchedules : public model::ScheduleService {
  public:
    FakeSchedules(std::string kind, Journal& j) : kind(std::move(kind)), journal(j) {}
    std::shared_ptr<model::ScheduleMessages> GetScheduleMessages() override { return nullptr; }
    void ResetSchedules(const std::string&, model::ConfigPtr) override {}
    keelkit::Error Start(bool) override { return nullptr; }
    // The kind tells the two schedule services apart in the journal: "stop cron" and "stop event".
    void Stop() override { journal.Add("stop " + kind); }
    keelkit::Error UpdateScheduleMessages(const model::ScheduleMessages&,
                                          model::Transaction&) override {
        return nullptr;
    }

  private:
    std::string kind;
    Journal& journal;
};

class FakeMailbox : public model::MailboxMessageDb {
  public:
    explicit FakeMailbox(Journal& j) : journal(j) {}
    keelkit::Error AddMailboxMessageRecord(const model::MailboxMessage&,
                                           model::Transaction&) override {
        return nullptr;
    }
    keelkit::Error CloseMailboxMessageDB(model::Transaction&) override {
        // Closing is the one mailbox call the shutdown makes, hence the only one recorded here.
        journal.Add("close mailbox");
        return nullptr;
    }
    keelkit::Error DeleteMailboxMessageRecord(const model::MailboxMessage&,
                                              model::Transaction&) override {
        return nullptr;
    }
    keelkit::Result<std::vector<model::MailboxMessage>> GetNMailboxMessageRecords(
        int, model::Transaction&) override {
        return {};
    }
    keelkit::Error InitDB() override { return nullptr; }
    keelkit::Error OpenMailboxMessageDB() override { return nullptr; }
    keelkit::Error SetupMailboxMessageDB() override { return nullptr; }
    keelkit::Error UpdateMailboxMessageRecord(const model::MailboxMessage&,
                                              model::Transaction&) override {
        return nullptr;
    }

  private:
    Journal& journal;
};

// A composition root with plugin adapters by name and schedule services by kind.
class Rig : public emptyfactory::EmptyFactory {
  public:
    // The fakes hold references to this journal, so they may be used only while the Rig lives.
    Journal journal;
    std::map<std::string, std::shared_ptr<FakeAdapter>> adapters;
    std::shared_ptr<FakeNames> names = std::make_shared<FakeNames>();

    Rig() {
        // The inherited fields are filled with fakes; a test may overwrite one afterwards, such as
        // `nameService` with null.
        nameService = names;
        errorMessageService = std::make_shared<FakeErrors>(journal);
        mailboxMessageDb = std::make_shared<FakeMailbox>(journal);
    }
    // A configured plugin; `known` false: the name service does not know it.
    void Plugin(const std::string& name, const std::string& type, bool active, bool known = true) {
        // Collected in a member because the whole map is stored below: a second call adds to the
        // first one's plugins, while those of an earlier Rig are replaced.
        plugins[name] = conf::PluginInfo{"../plugin/" + name, type, active, 0, 0};
        if (known) names->known.insert(name);
        // Made for inactive and unknown plugins as well, so that a wrong call on one of them would
        // show in the journal.
        adapters[name] = std::make_shared<FakeAdapter>(name, journal);
        auto cfg = conf::Get();
        auto parts = cfg->Snapshot();
        // The plugin part is copied and the copy changed, which leaves the object of the earlier
        // snapshot as it was.
        auto plugin = std::make_shared<conf::AgentPluginConfig>(*parts.Plugin);
        plugin->PluginsLocation = plugins;
        parts.Plugin = plugin;
        cfg->Store(parts);
    }
    model::Result<std::shared_ptr<model::PluginAdapter>> GetPluginAdapter(
        model::Plugin plugin, model::Factory&) override {
        // Hands out the same object each time, so a `failInit` set by the test takes effect. `at`
        // throws for a name that was never configured.
        return {adapters.at(plugin.Name), nullptr};
    }
    std::shared_ptr<model::ScheduleService> GetService(model::Factory&, model::ConfigPtr,
                                                       const std::string& kind) override {
        // A new object per call does no harm, since what the tests look at lies in the journal.
        return std::make_shared<FakeSchedules>(kind, journal);
    }

  private:
    std::map<std::string, conf::PluginInfo> plugins;
};

// For results whose order is not part of the check, such as those of the parallel Destroy calls.
std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(LongRunningPlugins, StartInitialisesTheActiveLongRunningOnesOrTheNamedOne) {
    Rig rig;
    rig.Plugin("alpha", "LongRunning", true);
    rig.Plugin("beta", "LongRunning", true);
    rig.Plugin("gamma", "LongRunning", false);  // inactive
    rig.Plugin("version", "External", true);    // one-shot
    lrpServiceImpl lrp(rig, keelkit::logger::Get());

    // An Error tests true when it is set, so EXPECT_FALSE here means that the call succeeded.
    EXPECT_FALSE(lrp.Start("", "tx"));
    EXPECT_EQ(Sorted(rig.journal.Get()), (std::vector<std::string>{"init alpha", "init beta"}));

    // Cleared without the lock, which is fine as Start does its work on this thread and has
    // returned.
    rig.journal.events.clear();
    EXPECT_FALSE(lrp.Start("beta", "tx"));
    EXPECT_EQ(rig.journal.Get(), (std::vector<std::string>{"init beta"}));

    rig.journal.events.clear();
    EXPECT_FALSE(lrp.Start("bet", "tx"));  // the name must match exactly
    // Nothing is initialised and no error is recorded either: an unmatched name is not a failure.
    EXPECT_TRUE(rig.journal.Get().empty());
}

TEST(LongRunningPlugins, AnUnknownOrFailingPluginIsReportedAndTheOthersStillStart) {
    Rig rig;
    rig.Plugin("alpha", "LongRunning", true, /*known=*/false);
    rig.Plugin("beta", "LongRunning", true);
    rig.Plugin("delta", "LongRunning", true);
    // The adapter must exist by now, as operator[] would insert a null pointer for a missing name.
    rig.adapters["beta"]->failInit = true;
    lrpServiceImpl lrp(rig, keelkit::logger::Get());

    EXPECT_FALSE(lrp.Start("", "tx"));
    // alpha drops out while the adapters are listed, so it has an error but no "init". beta has
    // both, as its Init ran and failed, and delta after it still starts. The module is the
    // plugin's key in the first error and "hostwarden" in the second.
    EXPECT_EQ(Sorted(rig.journal.Get()),
              (std::vector<std::string>{
                  "error alpha PluginAdapterNotFound PluginPathNotAvailable HOSTWARDEN",
                  "error hostwarden PluginExecutionFailed plugin beta unreachable HOSTWARDEN",
                  "init beta", "init delta"}));
}

TEST(LongRunningPlugins, StopDestroysTheOneNamedWithinThePackageNameOrAll) {
    Rig rig;
    rig.Plugin("alpha", "LongRunning", true);
    rig.Plugin("beta", "LongRunning", true);
    lrpServiceImpl lrp(rig, keelkit::logger::Get());

    // "alpha" does not occur in the package name and "beta" does, so one adapter is destroyed,
    // with the removal flag passed on.
    EXPECT_FALSE(lrp.Stop("Velmora-beta-1.2.3", true));
    EXPECT_EQ(rig.journal.Get(), (std::vector<std::string>{"destroy beta removal"}));

    rig.journal.events.clear();
    // With no flag given, Stop passes false to Destroy, so the events carry no "removal".
    EXPECT_FALSE(lrp.Stop("", std::nullopt));
    EXPECT_EQ(Sorted(rig.journal.Get()),
              (std::vector<std::string>{"destroy alpha", "destroy beta"}));
}

TEST(LongRunningPlugins, NoNameServiceFailsBothWays) {
    Rig rig;
    // Both calls need the name service to list the adapters, so they fail before they reach one.
    rig.nameService = nullptr;
    lrpServiceImpl lrp(rig, keelkit::logger::Get());
    EXPECT_TRUE(lrp.Start("", "tx"));
    EXPECT_TRUE(lrp.Stop("", true));
}

TEST(ShutdownService, StopsEverythingInOrderThenWaitsForRunningPlugins) {
    Rig rig;
    rig.Plugin("alpha", "LongRunning", true);
    // Atomic because the stopper thread raises it while this thread polls it.
    std::atomic<int> decipherStops{0};
    shutDownServiceImpl svc(rig, keelkit::logger::Get(), [&] {
        rig.journal.Add("stop decipher");
        ++decipherStops;
        return keelkit::Error();
    });

    // Two runs are registered before Stop begins, so the first ImDone leaves the count at 1 and
    // the second brings it to 0.
    svc.WaitForMe();
    svc.WaitForMe();
    std::atomic<bool> returned{false};
    std::thread stopper([&] {
        svc.Stop(true);
        returned = true;
    });
    // Stopping the decipher service is the last step before the wait, so from here on only the
    // registered runs hold Stop back.
    ASSERT_TRUE(testutil::WaitUntil([&] { return decipherStops == 1; }));
    svc.ImDone();
    // Gives a Stop that ended too early time to show itself. A correct one cannot return in this
    // time, however long it is, as one run is still registered.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned);  // one run still registered
    svc.ImDone();
    stopper.join();
    // Compared unsorted because the order is what is tested; with a single plugin the parallel
    // Destroy cannot vary it.
    EXPECT_EQ(rig.journal.Get(),
              (std::vector<std::string>{"destroy alpha removal", "stop cron", "stop event",
                                        "close mailbox", "stop decipher"}));

    // With nothing registered it does not wait, and it may run again.
    svc.Stop(std::nullopt);
    EXPECT_EQ(decipherStops, 2);
}

// A plugin's end of its logging socket.
std::shared_ptr<keelkit::namedpipes::Conn> DialPlugin(const std::string& path) {
    auto c = keelkit::namedpipes::DialPipe(path, 2s);
    // Records a failure but does not end the test, so callers check the returned pointer with
    // ASSERT_TRUE.
    EXPECT_FALSE(c.err) << c.err.Text();
    return c.value;
}

TEST(PluginLogPipes, BytesAPluginWritesLandUnchangedInTheAgentLog) {
    testutil::TempRoot root;
    root.UseAsRoot();
    auto cap = testutil::CaptureLog();
    const std::string path = keelkit::platform::Path("/tmp/alphalogger");
    root.MakeDir("/tmp");
    loggingServiceImpl logs(std::make_shared<keelkit::namedpipes::pipeServer>(),
                            keelkit::logger::Get());
    ASSERT_FALSE(logs.CreateLoggingPipe(path));

    auto plugin = DialPlugin(path);
    ASSERT_TRUE(plugin);
    ASSERT_FALSE(plugin->Write("first line\nsecond line\n"));
    (void)plugin->Close();
    // The copy runs on another task, so the text may arrive after Write and Close have returned.
    ASSERT_TRUE(testutil::WaitUntil(
        [&] { return cap->Text().find("first line\nsecond line\n") != std::string::npos; }));
    EXPECT_EQ(cap->Count("first line"), 1);
    // A plugin that closes its end makes Read return 0, which ends the copy without an error line.
    EXPECT_EQ(cap->Count("PluginError"), 0) << cap->Text();
}

TEST(PluginLogPipes, CloseEndsTheCopyOfAPluginThatKeepsItsConnectionOpen) {
    testutil::TempRoot root;
    root.UseAsRoot();
    auto cap = testutil::CaptureLog();
    root.MakeDir("/tmp");
    const std::string path = keelkit::platform::Path("/tmp/betalogger");
    loggingServiceImpl logs(std::make_shared<keelkit::namedpipes::pipeServer>(),
                            keelkit::logger::Get());
    ASSERT_FALSE(logs.CreateLoggingPipe(path));
    auto plugin = DialPlugin(path);
    ASSERT_TRUE(plugin);
    ASSERT_FALSE(plugin->Write("still here\n"));
    // Seeing the line proves that the copy task is running; otherwise Close might come before the
    // connection was even accepted.
    ASSERT_TRUE(testutil::WaitUntil([&] { return cap->Count("still here") == 1; }));

    EXPECT_FALSE(logs.Close());  // returns only once the accept and copy tasks ended
    // Nothing listens on the path any more, so the dial must yield no connection.
    EXPECT_FALSE(keelkit::namedpipes::DialPipe(path, 200ms).value);
    char b;
    auto r = plugin->Read(&b, 1);
    EXPECT_TRUE(r.err || r.value == 0);  // the agent closed its end
    // The stop is under way when the copy's Read ends, so writeLogs does not take it for a
    // failure.
    EXPECT_EQ(cap->Count("Unable to merge"), 0) << cap->Text();
}

TEST(PluginLogPipes, ASocketThatCannotBeMadeIsTheError) {
    testutil::TempRoot root;
    root.UseAsRoot();
    loggingServiceImpl logs(std::make_shared<keelkit::namedpipes::pipeServer>(),
                            keelkit::logger::Get());
    // A plain file stands where the socket should be: it is never removed.
    const std::string path = root.WriteFile("/tmp/gammalogger", "not a socket");
    EXPECT_TRUE(logs.CreateLoggingPipe(path));
    // CreateLoggingPipe failed before it set a listener, so Close has nothing to stop and returns
    // null.
    EXPECT_FALSE(logs.Close());
    EXPECT_EQ(root.ReadFile("/tmp/gammalogger"), "not a socket");
}

}  // namespace
}  // namespace hostwarden::services
