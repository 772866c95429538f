/*
 * Keeps one long-running plugin process going and exchanges HTTP messages with it over local
 * sockets in both directions. Init opens the agent's sockets, starts the plugin unless it already
 * answers, then starts an accept loop and a monitor loop that probes the plugin and restarts it.
 * Each accepted connection carries one request, served on a counted task through a table of paths;
 * Do, UpdateConfig and Destroy open a fresh connection the other way. The process is shared under
 * procM_ and the serving state under m_, while stopPlugin_ and sleeper_ end the waits. After
 * Destroy, Init must run again before further use.
 */
#include "hostwarden/pluginmanager/piped.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/decipher.h"
#include "hostwarden/model/loop.h"
#include "hostwarden/model/message.h"
#include "hostwarden/model/registration.h"
#include "hostwarden/model/shared.h"
#include "hostwarden/pluginmanager/pluginmanager.h"
#include "keelkit/exception/exception.h"
#include "keelkit/namedpipes/namedpipes.h"
#include "keelkit/platform/process.h"
#include "keelkit/platform/root.h"
#include "keelkit/platform/sleeper.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelkit/runtime/util/format.h"
#include "keelkit/strings/strings.h"

namespace hostwarden::pluginmanager {

namespace protocol = keelkit::protocol;
namespace pipes = keelkit::namedpipes;
using keelkit::Error;
using keelkit::Result;
using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProviderName = "Halvern-Plugin-Provider-Name";
constexpr const char* kWebFunctionName = "Halvern-Plugin-Web-Function-Name";
constexpr const char* kResourcePath = "Halvern-Plugin-Resource-Path";
constexpr const char* kEventID = "Halvern-Plugin-Event-Id";
constexpr const char* kMessageType = "Halvern-Plugin-Message-Type";
constexpr const char* kShutdownReason = "Agent-Shutdown-Reason";
constexpr const char* kProxySetting = "Halvern-Platform-Proxy-Setting";
// Destroy uses this id when NewTx yields none, so that the shutdown request still carries a
// transaction id.
constexpr const char* kNoTransaction = "00000000-0000-0000-0000-000000000000";
constexpr const char* kMasked = "******";

// The request path patterns, with the defaults where the configuration has
// none.
struct Patterns {
    std::string Shutdown, Hello, Data, Registration, Heartbeat, Configuration, WebFunction;
};

// The settings of one use, read from the configuration in force.
struct Settings {
    seconds healthInterval{60};
    int restartRetries = 20;
    seconds retryInterval{6};
    int acceptRetries = 5;
    seconds acceptWait{1};
    Patterns paths;
};

// The headers of a request for a log line: secrets and the task body masked.
std::string LoggedHeaders(const protocol::Headers& headers) {
    protocol::Headers shown = headers;
    for (auto& [name, values] : shown) {
        if (keelkit::strings::EqualFold(name, model::header::kPlatformRegistrationToken) ||
            keelkit::strings::EqualFold(name, kProxySetting) ||
            keelkit::strings::EqualFold(name, model::header::kPluginTaskBody)) {
            for (auto& v : values) v = kMasked;
        }
    }
    return model::HeadersText(shown);
}

std::string FirstNonEmpty(const std::string& a, const std::string& fallback) {
    return a.empty() ? fallback : a;
}

// Returns an empty id when the generator is unset or fails. Init carries on with the empty id,
// while Destroy replaces it.
std::string NewTx(keelkit::logger::Log& log) {
    auto id = model::NewTransactionID ? model::NewTransactionID()
                                      : Result<std::string>{{}, keelkit::exception::New("none")};
    if (id.err) {
        log.Error("", "ErrFailedToGenerate", "Unable to generate transaction, Error: %v", id.err);
        return "";
    }
    return id.value;
}

// A reply that carries only a status and an error, as the plugin reads it.
protocol::Response ErrorReply(int status, const Error& err, const std::string& tx) {
    protocol::Response r = protocol::NewResponse();
    r.TransactionID = tx;
    r.SetError(status, err);
    return r;
}

// The result of a handler that has no reply for the plugin.
Result<protocol::Response> NoReply(Error err) {
    protocol::Response r = protocol::NewResponse();
    r.Status = 0;
    return {std::move(r), std::move(err)};
}

// Tasks that must end before the adapter goes: counted, and their plugin
// connections closable from outside.
class taskGroup {
  public:
    bool Enter() {
        std::lock_guard lock(m_);
        ++count_;
        return true;
    }
    void Leave() {
        std::lock_guard lock(m_);
        // The notification is sent under the lock on purpose. A waiter may destroy the group as
        // soon as it sees zero, and it cannot see that before this lock is released, so cv_ is not
        // touched afterwards.
        if (--count_ == 0) cv_.notify_all();
    }
    // False when kMaxPluginConnections are served already.
    bool AddConn(const std::shared_ptr<pipes::Conn>& c) {
        std::lock_guard lock(m_);
        if (conns_.size() >= kMaxPluginConnections) return false;
        conns_.insert(c);
        return true;
    }
    void RemoveConn(const std::shared_ptr<pipes::Conn>& c) {
        std::lock_guard lock(m_);
        conns_.erase(c);
    }
    void CloseConns() {
        // The connections are closed from a copy, outside the lock, so that a task whose read just
        // failed can get into RemoveConn. The copied pointers keep a connection alive even if its
        // task drops it meanwhile.
        std::set<std::shared_ptr<pipes::Conn>> open;
        {
            std::lock_guard lock(m_);
            open = conns_;
        }
        for (const auto& c : open) (void)c->Close();
    }
    // Blocks until every entered task has left. A task that spawns another enters it before it
    // leaves itself, so the count does not touch zero between the two.
    void Wait() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return count_ == 0; });
    }

  private:
    std::mutex m_;  // guards count_ and conns_
    std::condition_variable cv_;
    int count_ = 0;
    std::set<std::shared_ptr<pipes::Conn>> conns_;
};

// Two locks divide the state: procM_ covers the child process and may be held for as long as a
// wait for its exit, m_ covers sockets, routes, services and loops and is held briefly. Loops must
// be joined without m_, because their bodies take it. The handlers and tasks use a bare `this`,
// which holds only because the destructor waits for them.
class pipedPluginAdapter : public model::PluginAdapter {
  public:
    pipedPluginAdapter(model::Plugin plugin, model::Factory& f, FactoryImpl& plugins,
                       std::shared_ptr<model::ValidateService> validator, PluginsHost host)
        : plugin_(std::move(plugin)),
          sockets_(SocketsOf(plugin_.Name)),
          dep_(f),
          plugins_(plugins),
          validationService_(std::move(validator)),
          host_(std::move(host)) {}

    // The order matters. The flag and the interrupt end the pauses, closing the sockets ends a
    // blocked accept, and closing the connections ends handlers stuck in a read or write. The
    // loops are joined before the wait for the tasks, since the accept loop is what starts new
    // ones. The process goes last, when nothing can start it again.
    ~pipedPluginAdapter() override {
        stopPlugin_ = true;
        sleeper_.Interrupt();
        closeServing();
        tasks_.CloseConns();
        retireLoops();
        tasks_.Wait();
        std::lock_guard lock(procM_);
        cmd_.reset();  // kills and reaps a plugin that still runs
    }

    std::string PluginName() override { return plugin_.Name; }

    Error Init() override;
    Result<model::IPCResponse> Do(model::PluginContext& ctx) override;
    Error UpdateConfig(model::PluginContext& ctx, const keelschema::agent::MailboxMessage& message,
                       const std::vector<keelkit::config::UpdatedConfig>& changes) override;
    Error Destroy(std::optional<bool> agentRemoval) override;

  private:
    using Handler = std::function<Result<protocol::Response>(const protocol::Request&)>;

    Settings settings(const std::string& tx);
    Error createServerPipe(const std::string& tx);
    void registerRoutes(const Settings& s);
    Error checkLRPRunning();
    Error startPlugin(const std::string& tx);
    bool restartLRP(const std::string& tx);
    void monitorLRP(model::Loop& loop, const std::string& tx);
    void runServerPipe(model::Loop& loop, const std::string& tx);
    void handleConnection(const std::shared_ptr<pipes::Conn>& conn);
    void sendErrorResponse(pipes::Conn& conn, int status, const Error& err, const std::string& tx);
    Result<model::IPCResponse> request(model::PluginContext& ctx, milliseconds limit,
                                       milliseconds dialLimit);
    Error kill(const std::string& tx);
    bool awaitExit(milliseconds limit);
    void reapExited(const std::string& tx);
    void reportPluginError(const std::string& tx, const std::string& text);
    // False when the sleep was interrupted or a stop was requested, including a stop that arrives
    // just as the sleep ends. Callers use it to give up a wait early.
    bool pause(seconds d) {
        return sleeper_.Sleep(keelkit::platform::Scaled(d)) && !stopPlugin_.load();
    }
    // Runs `body` on a loop of its own under the recovery wrapper; a crash
    // runs it again.
    std::unique_ptr<model::Loop> guardedLoop(const std::string& name, const std::string& tx,
                                             std::function<void(model::Loop&)> body);
    // Runs `work` on a task of its own under the recovery wrapper.
    void spawn(const std::string& name, const std::string& tx, std::function<void()> work);
    // Can be called repeatedly and from the accept task itself, because it stops the loops without
    // joining them; retireLoops does the joining.
    void closeServing();
    // Joins and forgets the stopped loops (never from a loop's own body).
    void retireLoops();

    // Handlers of the plugin's requests.
    Result<protocol::Response> handshake(const protocol::Request&) {
        return {protocol::NewResponse(), nullptr};
    }
    Result<protocol::Response> handlePluginData(const protocol::Request& r);
    void handleLRPPluginData(const protocol::Request& r);
    Error handleLRPData(const protocol::Request& r);
    void forward(const model::IPCResponse& reply, const protocol::Request& r);
    Result<protocol::Response> handleRegistration(const protocol::Request& r);
    Result<protocol::Response> handleHeartbeat(const protocol::Request& r);
    Result<protocol::Response> handleWebFunctions(const protocol::Request& r);
    // 401 "ErrAgentAuthentication" for a named device that is not configured.
    std::optional<Result<protocol::Response>> unknownDevice(const protocol::Request& r,
                                                            const NamedDevice& d);

    const model::Plugin plugin_;
    const PluginSockets sockets_;
    model::Factory& dep_;
    FactoryImpl& plugins_;
    std::shared_ptr<model::ValidateService> validationService_;
    PluginsHost host_;
    keelkit::logger::Log& log_ = keelkit::logger::Get();

    // Gate for request(): while false, nothing is sent to the plugin. A successful start or probe
    // sets it, a restart and Destroy clear it.
    std::atomic<bool> pluginOnline_{false};
    // Set by Destroy and the destructor and cleared only by Init, so that a plugin once stopped is
    // not started again by the monitor.
    std::atomic<bool> stopPlugin_{false};
    keelkit::platform::Sleeper sleeper_;  // every pause; interrupted by a stop

    std::mutex procM_;  // guards cmd_: a start and a kill are one step each
    std::unique_ptr<keelkit::platform::Child> cmd_;

    std::mutex m_;  // guards the fields below
    std::shared_ptr<pipes::Listener> svrPipe_;
    // A finished map that is replaced, never changed. A handler in progress keeps the old map
    // through its own pointer while Init installs a new one.
    std::shared_ptr<const std::map<std::string, Handler>> routes_;
    // Created on the first Init and kept over Destroy; closeServing closes it but leaves the
    // object for the next Init.
    std::shared_ptr<model::LoggingService> loggingService_;
    std::shared_ptr<model::ProxyService> proxyService_;
    std::unique_ptr<model::Loop> acceptLoop_;
    std::unique_ptr<model::Loop> monitorLoop_;
    std::vector<std::unique_ptr<model::Loop>> retired_;  // stopped, joined later

    taskGroup tasks_;
};

// ---- settings ----------------------------------------------------------------

Settings pipedPluginAdapter::settings(const std::string& tx) {
    Settings s;
    auto cfg = conf::Get()->AgentPluginConfig();
    const conf::PluginPath defaults = conf::NewAgentPluginConfig().PluginPath;
    conf::PluginPath p = cfg ? cfg->PluginPath : defaults;
    if (!cfg || p.Shutdown.empty() || p.Hello.empty() || p.Data.empty() || p.Registration.empty() ||
        p.Heartbeat.empty() || p.Configuration.empty() || p.WebFunction.empty()) {
        log_.Error(tx, "UnknownConfiguration", "LRP: %s, Cannot fetch Configuration. Use default ",
                   plugin_.Name);
        p.Shutdown = FirstNonEmpty(p.Shutdown, defaults.Shutdown);
        p.Hello = FirstNonEmpty(p.Hello, defaults.Hello);
        p.Data = FirstNonEmpty(p.Data, defaults.Data);
        p.Registration = FirstNonEmpty(p.Registration, defaults.Registration);
        p.Heartbeat = FirstNonEmpty(p.Heartbeat, defaults.Heartbeat);
        p.Configuration = FirstNonEmpty(p.Configuration, defaults.Configuration);
        p.WebFunction = FirstNonEmpty(p.WebFunction, defaults.WebFunction);
    }
    auto form = [&](const std::string& pattern) {
        return keelkit::util::Sprintf(pattern, plugin_.Name);
    };
    s.paths = {form(p.Shutdown),  form(p.Hello),         form(p.Data),       form(p.Registration),
               form(p.Heartbeat), form(p.Configuration), form(p.WebFunction)};
    if (cfg) {
        // A zero or negative interval keeps the 60 s, since a pause of zero would make the monitor
        // spin.
        if (cfg->PluginHealthCheckIntervalInSeconds > 0)
            s.healthInterval = seconds(cfg->PluginHealthCheckIntervalInSeconds);
        // Negative numbers count as zero. With zero restart retries restartLRP makes no attempt at
        // all and reports failure, so Init succeeds only if the plugin is already running.
        s.restartRetries = std::max(0, cfg->PluginRestartRetries);
        s.retryInterval = seconds(std::max<std::int64_t>(0, cfg->PluginRetryIntervalInSeconds));
        s.acceptRetries = std::max(0, cfg->ServerAcceptRetryCount);
        s.acceptWait =
            seconds(cfg->AcceptWaitTimeInSeconds > 0 ? cfg->AcceptWaitTimeInSeconds
                                                     : model::DefaultAcceptWaitTimeInSeconds);
    } else {
        s.acceptWait = seconds(model::DefaultAcceptWaitTimeInSeconds);
    }
    return s;
}

// ---- start-up ----------------------------------------------------------------

Error pipedPluginAdapter::Init() {
    const std::string tx = NewTx(log_);
    // Whatever ran before is over before anything starts again (an Init
    // without a Destroy between serves afresh).
    closeServing();
    retireLoops();
    // Only after the old loops have been joined: a loop still running would take the cleared flag
    // as leave to go on. Stopping the monitor also interrupts sleeper_, so the reset has to follow
    // that as well.
    stopPlugin_ = false;
    sleeper_.Reset();
    // Comes before any socket is created, because the name becomes part of the socket paths.
    if (auto err = CheckPluginName(plugin_.Name)) {
        log_.Error(tx, "PluginError", "LRP: %s, refused: %v", plugin_.Name, err);
        reportPluginError(tx, err.Text());
        return err;
    }
    const Settings s = settings(tx);

    // The agent's socket and the routes exist before the plugin starts, as the plugin gets the
    // socket path as an argument and may connect at once. The accept loop follows at the end.
    if (auto err = createServerPipe(tx)) return err;
    registerRoutes(s);

    {
        std::lock_guard lock(m_);
        if (!loggingService_ && host_.MakeLoggingService) {
            loggingService_ = host_.MakeLoggingService();
        }
        if (!proxyService_) proxyService_ = dep_.GetProxyService(dep_);
    }
    // The service is copied out so that the log pipe is created without holding m_.
    std::shared_ptr<model::LoggingService> logs;
    {
        std::lock_guard lock(m_);
        logs = loggingService_;
    }
    if (logs) {
        if (auto err = logs->CreateLoggingPipe(sockets_.Logger)) {
            log_.Error(tx, "ErrNamedPipes", "Failed to create logger pipe: %s with error: %v",
                       sockets_.Logger, err);
            reportPluginError(tx, keelkit::util::Sprintf("%s failed to create logger pipe: %s "
                                                         "with error: %v",
                                                         "ErrNamedPipes", sockets_.Logger, err));
            // The agent's socket is already open at this point, so a failed start has to take it
            // down again.
            closeServing();
            return err;
        }
    } else {
        log_.Warn(tx, "LRP: %s, no log pipe service: the plugin's log is not merged", plugin_.Name);
    }

    // An error here means that nothing acceptable answers on the plugin's socket, and only then is
    // a process started. A plugin that already answers is kept, so that two copies do not compete
    // for one socket.
    if (checkLRPRunning()) {
        if (!restartLRP(tx)) {
            closeServing();
            return keelkit::exception::New(kErrPluginNotReachable);
        }
    }

    // Held while both loops are made and started. The accept loop's body begins by taking m_, so
    // it waits until the members are set.
    std::lock_guard lock(m_);
    acceptLoop_ = guardedLoop("RunServerPipe", tx,
                              [this, tx](model::Loop& loop) { runServerPipe(loop, tx); });
    monitorLoop_ =
        guardedLoop("monitorLRP", tx, [this, tx](model::Loop& loop) { monitorLRP(loop, tx); });
    auto listener = svrPipe_;
    // The accept loop blocks in Accept, where it cannot see a stop; closing the listener makes
    // Accept fail. The hook holds its own pointer, because closeServing moves svrPipe_ away before
    // it stops the loop.
    acceptLoop_->OnStop([listener] {
        if (listener) (void)listener->Close();
    });
    // The monitor spends nearly all its time in a pause, which this cuts short; otherwise joining
    // it could take a whole health interval.
    monitorLoop_->OnStop([this] { sleeper_.Interrupt(); });
    acceptLoop_->Start();
    monitorLoop_->Start();
    return nullptr;
}

Error pipedPluginAdapter::createServerPipe(const std::string& tx) {
    auto created = pipes::CreatePipe(sockets_.Agent, conf::NamedPipesSecurityConfig());
    if (created.err) {
        log_.Error(tx, "ErrNamedPipes", "Failed to create server pipe: %s with error: %v",
                   sockets_.Agent, created.err);
        reportPluginError(tx, keelkit::util::Sprintf("%s failed to create server pipe: %s with "
                                                     "error: %v",
                                                     "ErrNamedPipes", sockets_.Agent, created.err));
        return created.err;
    }
    // Shared from here on by the member, the accept loop and the loop's stop hook, so that a close
    // from one of them does not leave another with a dangling pointer.
    std::shared_ptr<pipes::Listener> listener(std::move(created.value));
    // Set before the listener is stored in svrPipe_, so no connection is accepted without it.
    listener->SetRefusedPeerHook([this](uid_t uid, pid_t pid) {
        log_.Warn(model::MainTransactionID.Get(),
                  "LRP: %s, refused a connection of user %d (process %d)", plugin_.Name,
                  static_cast<int>(uid), static_cast<int>(pid));
    });
    std::lock_guard lock(m_);
    svrPipe_ = std::move(listener);
    return nullptr;
}

// Builds a new map and swaps it in whole. The Shutdown and Configuration paths have no entry,
// since those requests go from the agent to the plugin. If two patterns format to the same path,
// the later assignment wins.
void pipedPluginAdapter::registerRoutes(const Settings& s) {
    auto routes = std::make_shared<std::map<std::string, Handler>>();
    (*routes)[s.paths.Hello] = [this](const protocol::Request& r) { return handshake(r); };
    (*routes)[s.paths.Data] = [this](const protocol::Request& r) { return handlePluginData(r); };
    (*routes)[s.paths.Registration] = [this](const protocol::Request& r) {
        return handleRegistration(r);
    };
    (*routes)[s.paths.Heartbeat] = [this](const protocol::Request& r) {
        return handleHeartbeat(r);
    };
    (*routes)[s.paths.WebFunction] = [this](const protocol::Request& r) {
        return handleWebFunctions(r);
    };
    std::lock_guard lock(m_);
    routes_ = std::move(routes);
}

// No error when something that runs as root or as we do listens on the
// plugin socket.
Error pipedPluginAdapter::checkLRPRunning() {
    // The probe only connects and closes; no request is sent, so it shows that something listens
    // and not that it answers requests.
    auto conn = pipes::DialPipe(sockets_.Plugin, keelkit::platform::Scaled(kDialTimeout));
    if (conn.err) return conn.err;
    const bool trusted = conn.value->PeerTrusted();
    const int uid = static_cast<int>(conn.value->PeerUid());
    (void)conn.value->Close();
    // A listener of another user counts as not running. Init and the monitor then start the
    // plugin, just as if the connection had failed.
    if (!trusted) {
        return keelkit::exception::New(
            kErrUntrustedPluginPeer,
            keelkit::Errorf("%s is served by user %d", sockets_.Plugin, uid));
    }
    return nullptr;
}

// Ends the process of an earlier start, checks the executable and starts it, all under procM_.
// Destroy sets stopPlugin_ before kill() asks for this lock, so either the test below sees the
// stop or kill() finds the new process.
Error pipedPluginAdapter::startPlugin(const std::string& tx) {
    std::lock_guard lock(procM_);
    // A stop that began meanwhile has killed what ran; nothing new starts.
    if (stopPlugin_) return keelkit::exception::New("ErrAgentShutdown");
    // The old process is killed and reaped before the new one starts, even if it still runs and
    // merely stopped answering.
    if (cmd_) {
        log_.Info(tx, "Killing Plugin Process, Plugin Name: %s", plugin_.Name);
        if (auto err = cmd_->Kill()) {
            log_.Error(tx, "PluginError",
                       "Error killing Plugin Process, Plugin Name: %s ,Error: %v", plugin_.Name,
                       err);
        }
        (void)cmd_->Wait();
        cmd_.reset();
    }
    const int fd = ::open(plugin_.PluginBinaryPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return keelkit::exception::NewSystemError("open", plugin_.PluginBinaryPath, errno);
    // Closes the descriptor on every way out, the error returns included. It has to stay open
    // until Child::Start has returned, since the program may be started from it.
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } closeExe{fd};
    // Without a start from the open file the program is looked up by path a second time, and the
    // file could be exchanged after the check. Refusing folders that others can write closes that
    // gap.
    if (!keelkit::platform::kCanExecFromFd) {
        if (auto err = CheckFolderNotWritableByOthers(plugin_.PluginBinaryPath, host_.PluginFolder))
            return err;
    }
    if (auto err = CheckPluginSignature(plugin_, validationService_, fd, tx, log_)) return err;

    keelkit::platform::ProcessSpec cmdSpec;
    // The plugin reads these by position: after its own path come configuration, log, the three
    // sockets and the decipher socket, six in all. A one-shot plugin gets only three.
    cmdSpec.argv = {plugin_.PluginBinaryPath, plugin_.ConfigFilePath, plugin_.LogFilePath,
                    sockets_.Plugin,          sockets_.Agent,         sockets_.Logger,
                    model::SvrPipeName.Get()};
    // Messages go over the sockets, so none of the standard streams is connected and no relay task
    // is needed.
    cmdSpec.stdinMode = keelkit::platform::Stdio::Null;
    cmdSpec.stdoutMode = keelkit::platform::Stdio::Null;
    cmdSpec.stderrMode = keelkit::platform::Stdio::Null;
    // What was checked is what runs.
    if (keelkit::platform::kCanExecFromFd) cmdSpec.execFd = fd;
    auto child = keelkit::platform::Child::Start(cmdSpec);
    if (child.err) return child.err;
    log_.Info(tx, "LRP: %s, started, process id %d", plugin_.Name,
              static_cast<int>(child.value->Pid()));
    // Reached only after a successful start, so a failed one leaves cmd_ empty and the next
    // attempt has nothing to kill.
    cmd_ = std::move(child.value);
    return nullptr;
}

// Tries startPlugin up to restartRetries times with a pause after each failure, the last one too.
// With 20 tries 6 s apart it gives up after about 120 s. Success means that the process was
// started, not that its socket answers yet; the monitor finds that out later.
bool pipedPluginAdapter::restartLRP(const std::string& tx) {
    const Settings s = settings(tx);
    // Cleared first, so that requests fail at once during the restart instead of dialling a socket
    // that is gone.
    pluginOnline_ = false;
    for (int attempt = 1; attempt <= s.restartRetries; ++attempt) {
        Error err = startPlugin(tx);
        if (!err) {
            // Logged as attempt - 1, so a first try that works is reported as #0.
            pluginOnline_ = true;
            log_.Info(tx, "LRP: %s, Attempt #%d to restart the plugin succeeded.", plugin_.Name,
                      attempt - 1);
            return true;
        }
        log_.Error(tx, "PluginExecutionFailed",
                   "LRP: %s, Attempt #%d out of %d, to start the plugin failed ,waiting for %d "
                   "seconds, Error: %v",
                   plugin_.Name, attempt, s.restartRetries,
                   static_cast<long long>(s.retryInterval.count()), err);
        if (!pause(s.retryInterval)) break;
    }
    log_.Error(tx, "PluginExecutionFailed", "LRP: %s, All attempts failed.", plugin_.Name);
    return false;
}

std::unique_ptr<model::Loop> pipedPluginAdapter::guardedLoop(
    const std::string& name, const std::string& tx, std::function<void(model::Loop&)> body) {
    auto recover = host_.Common.WithRecover;
    return std::make_unique<model::Loop>(name, [recover, name, tx, body](model::Loop& loop) {
        if (!recover) {
            body(loop);
            return;
        }
        // Set only when the body returns normally. After a crash caught by the wrapper it stays
        // false and the body runs again, unless the loop is being stopped. Without a wrapper the
        // body runs once, unguarded.
        bool finished = false;
        while (!finished && !loop.Stopping()) {
            model::Transaction t{tx};
            recover(
                name, &t,
                [&] {
                    body(loop);
                    finished = true;
                },
                nullptr);
        }
    });
}

void pipedPluginAdapter::spawn(const std::string& name, const std::string& tx,
                               std::function<void()> work) {
    // Counted before the thread exists, so that a Wait starting right now cannot miss the task.
    tasks_.Enter();
    std::thread([this, recover = host_.Common.WithRecover, name, tx, work = std::move(work)] {
        model::Transaction t{tx};
        // An exception that leaves a thread's function ends the whole agent, and it would also
        // skip Leave and keep the destructor waiting. Both handlers therefore catch, log and fall
        // through.
        try {
            if (recover) {
                recover(name, &t, work, nullptr);
            } else {
                work();
            }
        } catch (const std::exception& e) {
            log_.Error(tx, "PluginError", "LRP: %s, task %s crashed: %v", plugin_.Name, name,
                       std::string(e.what()));
        } catch (...) {
            log_.Error(tx, "PluginError", "LRP: %s, task %s crashed", plugin_.Name, name);
        }
        // The last use of the adapter: once the count reaches zero the destructor may finish.
        tasks_.Leave();
    }).detach();
}

// ---- health ------------------------------------------------------------------

void pipedPluginAdapter::reapExited(const std::string& tx) {
    std::lock_guard lock(procM_);
    if (!cmd_ || cmd_->Exited()) return;
    if (auto end = cmd_->WaitFor(milliseconds(0))) {
        log_.Error(tx, "PluginError", "LRP: %s, plugin process %d ended: %v", plugin_.Name,
                   static_cast<int>(cmd_->Pid()), keelkit::platform::ExitError(*end));
    }
}

// One round is a pause, two probes in a row, a second pause and a third probe. With 60 s, a plugin
// that dies right after a good round is found unreachable about 120 s later. A single successful
// probe ends the round.
void pipedPluginAdapter::monitorLRP(model::Loop& loop, const std::string& tx) {
    while (!stopPlugin_ && !loop.Stopping()) {
        const Settings s = settings(tx);
        if (!pause(s.healthInterval)) break;
        reapExited(tx);
        std::string failures;
        bool reached = false;
        for (int attempt = 1; attempt <= 3; ++attempt) {
            Error err =
                stopPlugin_ ? keelkit::exception::New("ErrAgentShutdown") : checkLRPRunning();
            if (!err) {
                reached = true;
                break;
            }
            // Collects the attempts as "#1: ...", "#2: ..." on separate lines, so that the error
            // names each cause and not only the last.
            failures += keelkit::util::Sprintf("%s#%d: %s", failures.empty() ? "" : "\n", attempt,
                                               err.Text());
            if (attempt == 2 && !pause(s.healthInterval)) {
                // A stop ends the pause; the third attempt then fails at once.
            }
        }
        if (reached) {
            pluginOnline_ = true;
            continue;
        }
        const Error all = keelkit::exception::New("All attempts fail:\n" + failures);
        log_.Error(tx, "ErrNamedPipes", "Failed to connect to pipe: %s with error: %v",
                   sockets_.Plugin, all);
        reportPluginError(tx, keelkit::util::Sprintf("%s failed to connect to pipe: %s with "
                                                     "error: %v",
                                                     "ErrNamedPipes", sockets_.Plugin, all));
        // Checked between the probes and the restart, as the third probe also fails when a stop is
        // under way, and that must not start the plugin anew.
        if (stopPlugin_ || loop.Stopping()) break;
        log_.Error(tx, "ErrFailedToProcess",
                   "LRP: %s, is not reachable, Pipe connection failed with Error: %v ",
                   plugin_.Name, all);
        if (!restartLRP(tx)) {
            if (!stopPlugin_) return;  // offline until the adapter is started again
            break;
        }
    }
    log_.Info(tx, "LRP: %s will be stopped due to agent shutdown. Stop monitoring", plugin_.Name);
}

// ---- serving the plugin ------------------------------------------------------

void pipedPluginAdapter::runServerPipe(model::Loop& loop, const std::string& tx) {
    std::shared_ptr<pipes::Listener> listener;
    {
        std::lock_guard lock(m_);
        listener = svrPipe_;
    }
    if (!listener) return;
    int failures = 0;
    for (;;) {
        auto conn = listener->Accept();
        if (conn.err) {
            if (stopPlugin_ || loop.Stopping()) {
                log_.Info(tx,
                          "LRP: %s will be stopped due to agent shutdown. Stop accepting reuqests",
                          plugin_.Name);
                return;
            }
            const Settings s = settings(tx);
            log_.Error(tx, "PluginInputPipeCreationFailed", "LRP: %s, Pipe accept failed: %v",
                       plugin_.Name, conn.err);
            // With ServerAcceptRetryCount at 5, five failures are followed by a pause and another
            // try; the sixth ends the server and shuts the plugin down.
            if (++failures > s.acceptRetries) {
                log_.Error(tx, "PluginError",
                           "LRP: %s, Accept Error limit crossed. Shutdown server", plugin_.Name);
                break;
            }
            // An interrupted pause with no stop behind it simply goes back to accepting.
            if (!pause(s.acceptWait)) {
                if (stopPlugin_ || loop.Stopping()) return;
            }
            continue;
        }
        auto c = conn.value;
        // The limit bounds the number of threads and of request bodies held in memory. The refusal
        // is written on the accept task itself, so its deadline is one second; otherwise a peer
        // that does not read would block all further connections.
        if (!tasks_.AddConn(c)) {
            log_.Warn(tx, "LRP: %s, %d requests are being served: refused one", plugin_.Name,
                      static_cast<int>(kMaxPluginConnections));
            c->SetDeadline(std::chrono::steady_clock::now() + seconds(1));
            sendErrorResponse(*c, 503, keelkit::exception::New("ErrPluginRequestsBusy"), tx);
            (void)c->Close();
            continue;
        }
        spawn("handleConnection", tx, [this, c] {
            // The captured pointer keeps the connection alive for the task. It is registered
            // before the task starts, so CloseConns can reach it from the beginning.
            handleConnection(c);
            tasks_.RemoveConn(c);
        });
    }
    if (!stopPlugin_) {
        log_.Info(tx, "Sending shutdown command to LRP: %s", plugin_.Name);
        // Runs on the accept task. Destroy only asks the loops to stop; a join here would make the
        // task wait for itself.
        if (auto err = Destroy(std::nullopt)) {
            log_.Error(tx, "PluginError", "Failed to kill LRP: %s", plugin_.Name);
        }
    }
}

// Serves one request and closes the connection on every path. The deadline covers reading the
// request; a second one is set for the reply once the handler is done.
void pipedPluginAdapter::handleConnection(const std::shared_ptr<pipes::Conn>& conn) {
    conn->SetDeadline(std::chrono::steady_clock::now() +
                      keelkit::platform::Scaled(kPluginRequestDeadline));
    auto req = ReadPluginRequest(conn);
    if (req.err) {
        log_.Error("", "PluginError", "LRP: %s, Failed to receive request from LRP: %v",
                   plugin_.Name, req.err);
        // No request was read, so there is no transaction id to send back.
        sendErrorResponse(*conn, 500, req.err, "");
        (void)conn->Close();
        return;
    }
    const protocol::Request& r = req.value;
    const std::string& tx = r.TransactionID;
    std::shared_ptr<const std::map<std::string, Handler>> routes;
    {
        std::lock_guard lock(m_);
        // The local pointer keeps the map alive, and with it `handler`, which points into it, even
        // if Init installs new routes meanwhile.
        routes = routes_;
    }
    const Handler* handler = nullptr;
    if (routes) {
        // The path must match exactly; there are no prefixes or wildcards, and an unknown path is
        // answered with 404.
        if (auto it = routes->find(r.Path); it != routes->end()) handler = &it->second;
    }
    if (!handler) {
        log_.Error(tx, "PluginError", "LRP: %s, No handler for path %+v: ", plugin_.Name, r.Path);
        sendErrorResponse(*conn, 404, nullptr, tx);
        (void)conn->Close();
        return;
    }
    auto result = (*handler)(r);
    // The handler may have taken its time (a cloud call): the reply gets a
    // fresh allowance.
    conn->SetDeadline(std::chrono::steady_clock::now() +
                      keelkit::platform::Scaled(kPluginRequestDeadline));
    // Decides whose reply goes out after an error. For a request that names a device the handler's
    // own reply is sent, such as the 401 from unknownDevice. Without a device, or with status 0
    // from NoReply, the plugin gets 500 with the error text.
    if (result.err && (!DeviceOf(r.Headers).Any() || result.value.Status == 0)) {
        log_.Error(tx, "PluginError", "LRP: %s, Handler error: %v", plugin_.Name, result.err);
        sendErrorResponse(*conn, 500, result.err, tx);
    } else {
        if (result.value.TransactionID.empty()) result.value.TransactionID = tx;
        log_.Info(tx, "Response: Hostwarden -> %s, Path :%s, Status %d: \n", plugin_.Name, r.Path,
                  result.value.Status);
        if (auto err = protocol::http::WriteResponse(*conn, result.value)) {
            log_.Error(tx, "PluginError", "LRP: %s, Error while sending response to LRP: %v",
                       plugin_.Name, err);
        }
    }
    (void)conn->Close();
}

// Only logs when the write fails, as the peer may be gone by then. It leaves the connection open;
// closing is up to the caller.
void pipedPluginAdapter::sendErrorResponse(pipes::Conn& conn, int status, const Error& err,
                                           const std::string& tx) {
    log_.Error(tx, "PluginError", "Response failure: Status %d", status);
    if (auto werr = protocol::http::WriteResponse(conn, ErrorReply(status, err, tx))) {
        log_.Error(tx, "PluginError", "LRP: %s, Error while sending response to LRP: %v",
                   plugin_.Name, werr);
    }
}

// ---- requests to the plugin --------------------------------------------------

Result<model::IPCResponse> pipedPluginAdapter::Do(model::PluginContext& ctx) {
    // The first positive value counts: the context's, the plugin's, the configuration's, else 600.
    // A limit of 30 s becomes 35 s with kTimeoutGrace, and the dial has its own, separate limit.
    std::int64_t limit = ctx.DefaultPluginExecutionTimeoutInSeconds;
    if (limit <= 0) limit = plugin_.PluginExecutionTimeoutInSeconds;
    if (limit <= 0)
        limit = conf::Get()->AgentPluginConfig()->DefaultPluginExecutionTimeoutInSeconds;
    if (limit <= 0) limit = 600;
    return request(ctx, keelkit::platform::Scaled(seconds(limit) + kTimeoutGrace),
                   keelkit::platform::Scaled(kDialTimeout));
}

// One connection, one request, one reply; Do and Destroy share it and differ only in their limits.
// A reply with any status is a success here, so callers have to look at the status themselves.
Result<model::IPCResponse> pipedPluginAdapter::request(model::PluginContext& ctx,
                                                       milliseconds limit, milliseconds dialLimit) {
    const std::string tx = ctx.TransactionID;
    if (!pluginOnline_) return {{}, keelkit::exception::New(kErrPluginNotReachable)};
    // Taken before the dial, so the time spent connecting counts against the same limit as the
    // exchange.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto conn = pipes::DialPipe(sockets_.Plugin, std::min(dialLimit, limit));
    // The peer's identity is checked before a byte is sent, as the request may carry the secrets
    // that LoggedHeaders masks. A refusal becomes a dial error and takes the same path as one
    // below.
    if (!conn.err && !conn.value->PeerTrusted()) {
        const int uid = static_cast<int>(conn.value->PeerUid());
        (void)conn.value->Close();
        conn.value.reset();
        conn.err = keelkit::exception::New(
            kErrUntrustedPluginPeer,
            keelkit::Errorf("%s is served by user %d", sockets_.Plugin, uid));
    }
    if (conn.err) {
        log_.Error(tx, "ErrNamedPipes", "Failed to connect to pipe: %s with error: %v",
                   sockets_.Plugin, conn.err);
        reportPluginError(tx, keelkit::util::Sprintf("%s failed to connect to pipe: %s with "
                                                     "error: %v",
                                                     "ErrNamedPipes", sockets_.Plugin, conn.err));
        return {{}, conn.err};
    }
    auto c = conn.value;
    c->SetDeadline(deadline);
    log_.Info(tx, "Request: Hostwarden -> %s,Path: %s, requestHeader: %v\n", plugin_.Name,
              ctx.Request.Path, LoggedHeaders(ctx.Request.Headers));
    // The connection serves as both reader and writer. A factory without a client of its own falls
    // back to the HTTP one.
    auto client = dep_.GetClient(c, c);
    if (!client) client = protocol::http::ClientHTTPFactory().GetClient(c, c);
    if (auto err = client->SendRequest(ctx.Request)) {
        (void)c->Close();
        return {{}, err};
    }
    auto reply = client->ReceiveResponse();
    (void)c->Close();
    if (reply.err) {
        log_.Error(tx, "ErrFailedToProcess", "Response: %s -> Hostwarden, Error: %v", plugin_.Name,
                   reply.err);
        return {{}, reply.err};
    }
    if (reply.value.Status == 200 || reply.value.Status == 204) {
        log_.Info(tx, "Response: %s -> Hostwarden, Status code : %v", plugin_.Name,
                  reply.value.Status);
    } else {
        log_.Info(tx, "Response: %s -> Hostwarden, Status code : %v,  Root cause error : %v",
                  plugin_.Name, reply.value.Status,
                  reply.value.Headers.GetKeyValues(model::header::kPluginErrorCode));
    }
    return {std::move(reply.value), nullptr};
}

// Sends the changes as indented JSON to the plugin's configuration path. It rewrites path, message
// type and body of the caller's context and keeps its other headers. Only a failed exchange is an
// error; the status of the reply is not looked at.
Error pipedPluginAdapter::UpdateConfig(model::PluginContext& ctx,
                                       const keelschema::agent::MailboxMessage& message,
                                       const std::vector<keelkit::config::UpdatedConfig>& changes) {
    const Settings s = settings(ctx.TransactionID);
    std::string body;
    try {
        // An exception while serializing is turned into an error, before the context has been
        // changed.
        body = keelkit::config::ToJSON(changes).dump(3) + "\n";
    } catch (const std::exception& e) {
        return keelkit::Errorf("ErrJSONFailedToSerialize: %s", std::string(e.what()));
    }
    ctx.Request.Path = s.paths.Configuration;
    ctx.Request.Headers.SetKeyValue(kMessageType, message.Type);
    ctx.Request.Body = protocol::NewBody(std::move(body));
    auto reply = Do(ctx);
    if (reply.err) {
        log_.Error(ctx.TransactionID, "UnsupportedMessage",
                   "LRP: %s, HandleMessage: Received error from Plugin:- %v", plugin_.Name,
                   reply.err);
        return reply.err;
    }
    return nullptr;
}

// ---- stopping ----------------------------------------------------------------

Error pipedPluginAdapter::Destroy(std::optional<bool> agentRemoval) {
    std::string tx = NewTx(log_);
    if (tx.empty()) {
        log_.Error("", "PluginError",
                   "LRP: %s, Failed to create transaction. %v \n Use default transaction Id ",
                   plugin_.Name, keelkit::exception::New("ErrFailedToGenerate"));
        tx = kNoTransaction;
    }
    // The flag goes first, so that whoever the interrupt wakes finds it set and does not carry on.
    stopPlugin_ = true;
    sleeper_.Interrupt();

    model::PluginContext ctx;
    ctx.TransactionID = tx;
    ctx.Plugin = plugin_;
    ctx.Request = protocol::NewRequest();
    ctx.Request.Path = settings(tx).paths.Shutdown;
    ctx.Request.TransactionID = tx;
    ctx.Request.Headers.SetKeyValue("User-Agent", "Hostwarden");
    ctx.Request.Headers.SetKeyValue(model::header::kRequestID, tx);
    // Only an explicit true adds the reason; false and an absent value send the plain shutdown
    // request.
    if (agentRemoval.value_or(false)) {
        ctx.Request.Headers.SetKeyValue(kShutdownReason, "Agent-Uninstall");
        log_.Info(tx, "LRP: %s, uninstall reason set to header. Shutdown value: %v", plugin_.Name,
                  true);
    }
    log_.Info(tx, "LRP: %s, Hostwarden attempting to request LRP shutdown", plugin_.Name);
    // Scaled in tests, but never so short that a prompt plugin misses it.
    const auto limit = std::max<milliseconds>(keelkit::platform::Scaled(kShutdownReplyLimit), 1s);
    // Needs pluginOnline_ to be still set, which is why it is cleared only further down. For a
    // plugin already offline this fails at once and leads straight to the kill.
    auto reply = request(ctx, limit, limit);
    Error result;
    if (reply.err) {
        log_.Error(tx, "PluginShutdownFailed",
                   "LRP: %s, Graceful shutdown failed. Error %v.  Kill forcefully ", plugin_.Name,
                   reply.err);
        result = kill(tx);
    } else {
        log_.Info(tx, "LRP: %s, Hostwarden succeeded to request LRP shutdown", plugin_.Name);
        // The plugin said it goes; one that does not is ended, so that no
        // plugin outlives its adapter's stop.
        if (!awaitExit(std::max<milliseconds>(keelkit::platform::Scaled(kExitGrace), 500ms))) {
            (void)kill(tx);
        }
    }
    pluginOnline_ = false;
    closeServing();
    return result;
}

// True when the process has ended within the limit, or when this adapter has started none, as with
// a plugin found running by Init. The lock is held throughout, so no start can slip in between.
bool pipedPluginAdapter::awaitExit(milliseconds limit) {
    std::lock_guard lock(procM_);
    if (!cmd_) return true;
    return cmd_->WaitFor(limit).has_value();
}

// Does nothing when this adapter has no child: a process it did not start has no pid here to kill.
Error pipedPluginAdapter::kill(const std::string& tx) {
    std::lock_guard lock(procM_);
    if (!cmd_) return nullptr;
    log_.Info(tx, "LRP: %s, Kill forcefully. cmd: %+v", plugin_.Name,
              keelkit::util::Sprintf("&{Path:%s Pid:%d}", plugin_.PluginBinaryPath,
                                     static_cast<int>(cmd_->Pid())));
    if (auto err = cmd_->Kill()) {
        log_.Error(tx, "PluginError",
                   "LRP: %s, Cmd kill failed. Kill forcefully through utility. Error %v",
                   plugin_.Name, err);
        return keelkit::exception::New("NOT IMPLEMENTED");
    }
    (void)cmd_->Wait();  // reaped: no process of ours is left behind
    return nullptr;
}

// Closes our sockets and stops the loops; a loop is destroyed later, since
// a stop may come from the accept task itself (which then only asks).
void pipedPluginAdapter::closeServing() {
    std::shared_ptr<pipes::Listener> listener;
    std::shared_ptr<model::LoggingService> logs;
    std::vector<std::unique_ptr<model::Loop>> loops;
    {
        std::lock_guard lock(m_);
        listener = std::move(svrPipe_);
        logs = loggingService_;
        if (acceptLoop_) loops.push_back(std::move(acceptLoop_));
        if (monitorLoop_) loops.push_back(std::move(monitorLoop_));
    }
    if (listener) (void)listener->Close();
    // Outside the lock: the bodies take it.
    for (auto& l : loops) l->Stop();
    if (logs) (void)logs->Close();
    std::lock_guard lock(m_);
    // Kept, not destroyed, because destroying a loop joins it. The next Init or the destructor
    // does that through retireLoops.
    for (auto& l : loops) retired_.push_back(std::move(l));
}

void pipedPluginAdapter::retireLoops() {
    std::vector<std::unique_ptr<model::Loop>> loops;
    {
        std::lock_guard lock(m_);
        loops.swap(retired_);
    }
    loops.clear();  // joined here, outside the lock
}

// ---- errors ------------------------------------------------------------------

void pipedPluginAdapter::reportPluginError(const std::string& tx, const std::string& text) {
    auto errors = host_.Common.AgentErrors ? host_.Common.AgentErrors() : nullptr;
    if (!errors) return;
    keelschema::err::Message record;
    record.EndpointID = conf::Get()->CoreConfig()->EndpointID;
    record.TimestampUTC = keelkit::utils::Time::Now().UTC();
    record.Source = "hostwarden";
    record.Type = "Agent Plugin Failure";
    record.ErrorTrace = text;
    model::Transaction t{tx};
    if (auto err = errors->HandleError(record, "false", "true", t)) {
        log_.Error(tx, "PluginError",
                   "Unable to report plugin error on agentError path : Error : %v", err);
    }
}

// ---- the plugin's requests -----------------------------------------------------

std::optional<Result<protocol::Response>> pipedPluginAdapter::unknownDevice(
    const protocol::Request& r, const NamedDevice& d) {
    bool known = true;
    if (d.virtualHost) known = host_.VirtualHostKnown && host_.VirtualHostKnown(r.Headers);
    if (known && d.snmp) known = host_.SNMPDeviceKnown && host_.SNMPDeviceKnown(r.Headers);
    if (known) return std::nullopt;
    const Error err = keelkit::exception::New(kErrAgentAuthentication);
    // The error together with a status other than 0 makes handleConnection send this 401 as it
    // stands.
    return Result<protocol::Response>{ErrorReply(401, err, r.TransactionID), err};
}

// Splits on whether a device is named. Without one the plugin is answered immediately and the work
// goes on in a task, so later failures show only in the log. With one the relay is called here and
// the plugin waits for its reply.
Result<protocol::Response> pipedPluginAdapter::handlePluginData(const protocol::Request& r) {
    const NamedDevice d = DeviceOf(r.Headers);
    if (!d.Any()) {
        // The lambda copies the request, because the original ends with handleConnection, possibly
        // before the task has begun.
        spawn(keelkit::util::Sprintf("handleLRPPluginData%s", plugin_.Name + r.TransactionID),
              r.TransactionID, [this, r] { handleLRPPluginData(r); });
        return {protocol::NewResponse(), nullptr};
    }
    if (auto refused = unknownDevice(r, d)) return *refused;
    std::shared_ptr<model::ProxyService> relay;
    {
        std::lock_guard lock(m_);
        relay = proxyService_;
    }
    if (!relay) return NoReply(keelkit::exception::New("ErrNoDeviceRelay"));
    // The handler's request is const, so the headers are removed from a copy. The relay, not the
    // plugin's headers, then settles where the message goes.
    protocol::Request out = r;
    StripRedirectHeaders(out.Headers);
    auto reply = relay->HandlePayload(out, d.snmp);
    return reply;
}

// Has no one to return an error to, as the plugin has had its answer; errors and exceptions both
// end in the log.
void pipedPluginAdapter::handleLRPPluginData(const protocol::Request& r) {
    try {
        log_.Debug(
            r.TransactionID, "handleLRPPluginData, request: %+v",
            keelkit::util::Sprintf("&{Path:%s Headers:%s}", r.Path, LoggedHeaders(r.Headers)));
        if (auto err = handleLRPData(r)) {
            log_.Error(r.TransactionID, "PluginError", "LRP: %s, handleLRPData failed, Error: %v",
                       plugin_.Name, err);
        }
    } catch (const std::exception& e) {
        log_.Error(r.TransactionID, "PluginError",
                   "Handle LRP Plugin Data Failed With Error : %v and trace is : %s",
                   std::string(e.what()),
                   keelkit::util::Sprintf("%+v", keelkit::exception::Stack::Capture(0)));
    }
}

// Works through up to three kinds of target in turn: the broker, the named resource paths and the
// schedules of named events. One request may use several of them. The first failed plugin run ends
// it, but replies already forwarded stay sent.
Error pipedPluginAdapter::handleLRPData(const protocol::Request& r) {
    // The header wins over the body. The body can be read only once, so the text is kept in `data`
    // for all the targets below.
    std::string data = r.Headers.GetKeyValue(model::header::kPluginTaskBody);
    if (data.empty() && r.Body) {
        auto all = protocol::ReadAll(*r.Body, kMaxPluginRequestBody);
        if (all.err) return all.err;
        data = std::move(all.value);
    }
    if (!r.Headers.GetKeyValue(model::header::kPluginBrokerPath).empty()) {
        // No plugin runs for the broker path: the plugin's own data is dressed as a reply with
        // status 200 and the request's remaining headers.
        model::IPCResponse reply = protocol::NewResponse();
        reply.Status = 200;
        reply.Headers = r.Headers;
        StripRedirectHeaders(reply.Headers);
        reply.Body = protocol::NewBody(data);
        reply.TransactionID = r.TransactionID;
        forward(reply, r);
    }
    for (const auto& path : r.Headers.GetKeyValues(kResourcePath)) {
        log_.Info(r.TransactionID, "LRP: %s triggered %s", plugin_.Name, path);
        auto reply = plugins_.InvokePlugin(dep_, path, data, r);
        if (reply.err) return reply.err;
        forward(reply.value, r);
    }
    for (const auto& event : r.Headers.GetKeyValues(kEventID)) {
        // Event schedules run with their own stored input, not with the data of the request;
        // entries without a path are passed over.
        for (const auto& schedule : dep_.GetSharedValues().Events.Get(event)) {
            if (schedule.Path.empty()) continue;
            log_.Info(r.TransactionID, "LRP: %s. Event: %s triggered %s", plugin_.Name, event,
                      schedule.Path);
            auto reply =
                plugins_.InvokePlugin(dep_, schedule.Path, schedule.ScheduleTask.TaskInput, r);
            if (reply.err) return reply.err;
            forward(reply.value, r);
        }
    }
    return nullptr;
}

// Sent from a task with its own copies, so a slow broker delays neither the next target nor the
// plugin runs.
void pipedPluginAdapter::forward(const model::IPCResponse& reply, const protocol::Request& r) {
    spawn("SendLRPResponsseToBroker", r.TransactionID,
          [this, reply, r] { plugins_.SendResponseToBroker(dep_, reply, r, plugin_.Name); });
}

// Registers the named device through the agent's registration service. Every failure is logged and
// also reported as a plugin error, which handleHeartbeat does not do.
Result<protocol::Response> pipedPluginAdapter::handleRegistration(const protocol::Request& r) {
    const std::string& tx = r.TransactionID;
    Result<protocol::Response> result{protocol::NewResponse(), nullptr};
    if (!DeviceOf(r.Headers).Any()) {
        result.err = keelkit::exception::New(kErrInvalidInput);
        result.value = ErrorReply(400, result.err, tx);
    } else if (auto service = dep_.GetRegistrationService(dep_)) {
        protocol::Request out = r;
        StripRedirectHeaders(out.Headers);
        model::Transaction t{tx};
        auto status = service->InitRegistration(t, false, false, &out);
        result.value.Status = status.value;
        result.err = status.err;
    } else {
        // Status 0 again marks a missing reply, so the plugin gets 500 even though a device is
        // named.
        result.value.Status = 0;
        result.err = keelkit::exception::New("ErrNoRegistrationService");
    }
    if (result.err) {
        log_.Error(tx, "ErrFailedToProcess", "Registration, StatusCode: %v, Error: %+v",
                   result.value.Status, result.err);
        reportPluginError(tx, result.err.Text());
    }
    return result;
}

// Refuses in steps: no device gives 400, an unknown one the 401 of unknownDevice, and a missing
// relay an error without a reply. Only then is the stripped copy passed on.
Result<protocol::Response> pipedPluginAdapter::handleHeartbeat(const protocol::Request& r) {
    const std::string& tx = r.TransactionID;
    const NamedDevice d = DeviceOf(r.Headers);
    Result<protocol::Response> result;
    if (!d.Any()) {
        result.err = keelkit::exception::New(kErrInvalidInput);
        result.value = ErrorReply(400, result.err, tx);
    } else if (auto refused = unknownDevice(r, d)) {
        result = *refused;
    } else {
        std::shared_ptr<model::ProxyService> relay;
        {
            std::lock_guard lock(m_);
            relay = proxyService_;
        }
        protocol::Request out = r;
        // The method says heartbeat or deregistration; the relay sets where
        // the message goes.
        StripRedirectHeaders(out.Headers, /*keepMethod=*/true);
        if (relay) {
            result = relay->HandleHeartbeat(out, d.snmp);
        } else {
            result = NoReply(keelkit::exception::New("ErrNoDeviceRelay"));
        }
    }
    if (result.err) {
        log_.Error(tx, "ErrFailedToProcess", "Heartbeat, StatusCode: %v, Error: %+v",
                   result.value.Status, result.err);
    }
    return result;
}

// Calls a web function on the plugin's behalf and returns its status and body. The plugin supplies
// just the two names; address and endpoint come from the agent's configuration.
Result<protocol::Response> pipedPluginAdapter::handleWebFunctions(const protocol::Request& r) {
    const std::string& tx = r.TransactionID;
    log_.Info(tx, "handleWebFunctions, request: %+v",
              keelkit::util::Sprintf("&{Path:%s Headers:%s}", r.Path, LoggedHeaders(r.Headers)));
    // One snapshot supplies all parts of the URL, so a configuration change midway cannot mix old
    // and new values.
    auto cfg = conf::Get()->Snapshot();
    const std::string provider = r.Headers.GetKeyValue(kProviderName);
    const std::string function = r.Headers.GetKeyValue(kWebFunctionName);
    log_.Info(tx, "agentURL: %s provider: %s webfunction: %s", cfg.Core->AgentServiceURL, provider,
              function);
    if (provider.empty() || function.empty()) {
        const Error err = keelkit::exception::New(kErrInvalidWebFunction);
        log_.Error(tx, "ErrWebFunctionCall", "error in configuring web function url %v and url %s",
                   err, "");
        return {ErrorReply(400, err, tx), err};
    }
    // Both names are escaped into single path segments, so a provider "a/b" becomes "a%2Fb" and
    // cannot add a segment or a query.
    const std::string url = keelkit::util::Sprintf(
        cfg.Static->WebFunctionURL, cfg.Core->AgentServiceURL, cfg.Core->EndpointID,
        PathSegmentEscape(provider), PathSegmentEscape(function));
    // A response object serves as the envelope for the outgoing call: the transport takes address
    // and method from its headers.
    model::IPCResponse message = protocol::NewResponse();
    message.TransactionID = tx;
    message.Headers.SetKeyValue(model::header::kCommunicationURI, url);
    message.Headers.SetKeyValue(model::header::kCommunicationMethod, "GET");
    message.Headers.SetKeyValue(model::header::kRequestID, tx);
    auto comm = host_.Communication ? host_.Communication() : nullptr;
    Result<model::HTTPResponse> sent{nullptr, nullptr};
    if (!comm) {
        sent.err = keelkit::exception::New("ErrNoTransport");
    } else {
        sent = comm->Send(message);
        // Success without a reply object is made an error here, so that the code below can read
        // sent.value without asking again.
        if (!sent.err && !sent.value) sent.err = keelkit::exception::New("ErrNoReply");
    }
    if (sent.err) {
        log_.Error(tx, "ErrWebFunctionCall", "error occured while calling get web function %+v",
                   sent.err);
        // The remote status is kept when a reply came with the error; without one it is 500.
        const int status = sent.value ? sent.value->StatusCode : 500;
        return {ErrorReply(status, sent.err, tx), sent.err};
    }
    protocol::Response reply = protocol::NewResponse();
    reply.Status = sent.value->StatusCode;
    reply.TransactionID = tx;
    reply.Body = protocol::NewBody(std::move(sent.value->Body));
    log_.Info(tx, "handleWebFunctions request completed, status: %+v", reply.Status);
    return {std::move(reply), nullptr};
}

}  // namespace

// ---- helpers -------------------------------------------------------------------

PluginSockets SocketsOf(const std::string& pluginName) {
    return {keelkit::platform::Path("/tmp/CoreTo" + pluginName),
            keelkit::platform::Path("/tmp/" + pluginName + "ToCore"),
            keelkit::platform::Path("/tmp/" + pluginName + "logger")};
}

Error CheckPluginName(const std::string& pluginName) {
    // A slash would move the socket into another folder, and a zero byte would cut the path short
    // when it is passed to the system as a C string.
    if (pluginName.empty() || pluginName == "." || pluginName == ".." ||
        pluginName.find('/') != std::string::npos || pluginName.find('\0') != std::string::npos) {
        return keelkit::exception::New(kErrInvalidPluginName,
                                       keelkit::Errorf("%q cannot name a socket", pluginName));
    }
    const PluginSockets s = SocketsOf(pluginName);
    // Each path adds 11 characters to the name before platform::Path is applied, such as "/tmp/"
    // and "logger". The finished path is measured, so a longer root leaves less room for the name.
    for (const auto* p : {&s.Plugin, &s.Agent, &s.Logger}) {
        if (p->size() > kMaxSocketPath) {
            return keelkit::exception::New(
                kErrInvalidPluginName, keelkit::Errorf("socket path %s is longer than %d bytes", *p,
                                                       static_cast<int>(kMaxSocketPath)));
        }
    }
    return nullptr;
}

// Removes the headers that steer where and how a message is sent, comparing names without regard
// to case. With keepMethod the method header stays and the other communication headers still go.
void StripRedirectHeaders(protocol::Headers& headers, bool keepMethod) {
    constexpr std::string_view kCommunicationPrefix = "halvern-communication-";
    for (auto it = headers.begin(); it != headers.end();) {
        std::string lower = keelkit::strings::ToLower(it->first);
        const bool communication = lower.rfind(kCommunicationPrefix, 0) == 0;
        const bool method =
            keelkit::strings::EqualFold(it->first, model::header::kCommunicationMethod);
        const bool drop = lower == "content-webhook" ||
                          keelkit::strings::EqualFold(it->first, model::header::kHTTPSecure) ||
                          (communication && !(keepMethod && method));
        // erase returns the element after the removed one, so the loop does not advance on its own
        // in that case.
        it = drop ? headers.erase(it) : std::next(it);
    }
}

// Keeps letters, digits and the four marks that RFC 3986 leaves unreserved and writes all other
// bytes as % and two hex digits: "a b/c" gives "a%20b%2Fc".
std::string PathSegmentEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // A segment of dots alone would be resolved away by the HTTP client.
    if (text == "." || text == "..") return text == "." ? "%2E" : "%2E%2E";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that bytes from 0x80 up give a valid index into kHex. UTF-8 text is escaped
    // byte by byte: 0xC3 0xA9 becomes "%C3%A9".
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Reads one request with its whole body into memory, so that a task can still use it after the
// connection has been closed. The id comes from the request's header and is empty when the plugin
// sent none.
Result<protocol::Request> ReadPluginRequest(const std::shared_ptr<protocol::Reader>& conn) {
    protocol::http::Limits limits;
    limits.maxBodyBytes = kMaxPluginRequestBody;
    auto req = protocol::http::ReadRequest(conn, limits);
    if (req.err) return req;
    if (req.value.Body) {
        // Allows one byte more than the limit, so that a body of exactly the limit, which passes,
        // can be told from a longer one, which is refused.
        auto all = protocol::ReadAll(*req.value.Body, kMaxPluginRequestBody + 1);
        if (all.err) return {{}, all.err};
        if (all.value.size() > kMaxPluginRequestBody) {
            return {{},
                    keelkit::Errorf("request body exceeds %d bytes",
                                    static_cast<int>(kMaxPluginRequestBody))};
        }
        req.value.Body = protocol::NewBody(std::move(all.value));
    }
    req.value.TransactionID = req.value.Headers.GetKeyValue(model::header::kRequestID);
    return req;
}

// A header that is present but empty does not name a device. Either virtual host header is enough,
// and both kinds may be set at once.
NamedDevice DeviceOf(const protocol::Headers& headers) {
    NamedDevice d;
    d.virtualHost = !headers.GetKeyValue(model::header::kVcenterID).empty() ||
                    !headers.GetKeyValue(model::header::kEsxiHostID).empty();
    d.snmp = !headers.GetKeyValue(model::header::kSnmpDeviceID).empty();
    return d;
}

// Only builds the adapter; sockets, process and loops come with Init. It keeps references to `f`
// and `plugins`, which must therefore outlive it.
std::shared_ptr<model::PluginAdapter> NewPipedPluginAdapter(
    const model::Plugin& plugin, model::Factory& f, FactoryImpl& plugins,
    std::shared_ptr<model::ValidateService> validator, PluginsHost host) {
    return std::make_shared<pipedPluginAdapter>(plugin, f, plugins, std::move(validator),
                                                std::move(host));
}

}  // namespace hostwarden::pluginmanager
