/*
 * Runs a plugin as a child process for a single request: the request goes to its standard input,
 * one response comes back from its standard output, and its error output is copied line by line
 * into the agent's log. The adapter's Do drives the run through a process object, calling Start
 * first and Close once the reply has been read, with a kill in between if the send fails or time
 * runs out. The time limit and the log copying each have a detached thread beside Do. A shared
 * canceller ends pipe reads that would otherwise wait on a process the plugin left behind. The
 * executable is opened once, and the signature check uses that descriptor, as does the launch
 * where the platform can execute from one.
 */
#include "hostwarden/pluginmanager/oneshot.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/decipher.h"
#include "keelkit/platform/canceller.h"
#include "keelkit/platform/paths.h"
#include "keelkit/platform/process.h"
#include "keelkit/platform/sleeper.h"
#include "keelkit/runtime/util/format.h"
#include "keelkit/strings/strings.h"
#include "keelkit/utils/utils.h"

namespace hostwarden::pluginmanager {

// Start returns this value as it is, before it opens the executable, when the host says the plugin
// is being installed.
const keelkit::Error ErrInstallInProgress = keelkit::exception::New("installation in progress");

namespace {

using keelkit::protocol::Reader;
using keelkit::protocol::Writer;

// Our end of one of a plugin's pipes. Waits in poll, so that a raised stop
// ends a read or write that a grandchild holding the pipe would keep open;
// what is already in the pipe is still read first. Closed by its one user.
class pipeEnd : public Reader, public Writer {
  public:
    // Takes ownership of fd. Non-blocking mode is essential: a blocking read or write would sleep
    // inside the call and never reach the poll that also watches the stop.
    pipeEnd(int fd, std::shared_ptr<keelkit::platform::Canceller> stop)
        : fd_(fd), stop_(std::move(stop)) {
        int flags = ::fcntl(fd_, F_GETFL);
        if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    }
    ~pipeEnd() override { Close(); }

    // Zero bytes with no error means the other side closed the pipe. The read is tried before the
    // stop is looked at, so output already in the pipe is delivered even after a cancel.
    keelkit::Result<std::size_t> Read(char* buf, std::size_t n) override {
        for (;;) {
            if (fd_ < 0) return {0, keelkit::exception::New("read on closed pipe")};
            ssize_t got = ::read(fd_, buf, n);
            if (got >= 0) return {static_cast<std::size_t>(got), nullptr};
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return {0, keelkit::exception::NewSystemError("read", "pipe", errno)};
            }
            if (auto err = wait(POLLIN)) return {0, err};
        }
    }

    // Returns only when all the data is written or an error occurs. A pipe may take part of it: if
    // 60 of 100 bytes go through, the view shrinks to the last 40 and the loop tries again. Empty
    // data succeeds without touching the descriptor.
    keelkit::Error Write(std::string_view data) override {
        while (!data.empty()) {
            if (fd_ < 0) return keelkit::exception::New("write on closed pipe");
            ssize_t put = ::write(fd_, data.data(), data.size());
            if (put > 0) {
                data.remove_prefix(static_cast<std::size_t>(put));
                continue;
            }
            if (put < 0 && errno == EINTR) continue;
            if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                return keelkit::exception::NewSystemError("write", "pipe", errno);
            }
            if (auto err = wait(POLLOUT)) return err;
        }
        return nullptr;
    }

    // May be called twice: setting -1 keeps a second call from closing an unrelated file that has
    // since been given the same number. There is no lock, so it must not run while another thread
    // is reading or writing here.
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    // Called after the pipe had nothing to give or no room. A null result means "try again", not
    // that data is certain.
    keelkit::Error wait(short events) {
        if (stop_->Cancelled()) return keelkit::exception::New("plugin streams were closed");
        pollfd fds[2] = {{fd_, events, 0}, {stop_->Fd(), POLLIN, 0}};
        // Without a valid stop descriptor only the pipe is polled, since the second entry would be
        // of no use.
        const nfds_t n = stop_->Fd() >= 0 ? 2 : 1;
        // The wait has no time limit of its own. A plugin that stays silent is ended by the
        // watchdog, whose KillCommand raises the stop.
        while (::poll(fds, n, -1) < 0) {
            if (errno != EINTR) return keelkit::exception::NewSystemError("poll", "pipe", errno);
        }
        // Data (or the end) on the pipe wins over the stop: the next read
        // takes it, and only an empty pipe ends at the stop.
        if (fds[0].revents != 0) return nullptr;
        return keelkit::exception::New("plugin streams were closed");
    }

    int fd_;
    std::shared_ptr<keelkit::platform::Canceller> stop_;
};

// A null pointer or a stream of another class fails the cast and is left alone, so callers need
// not test first.
void CloseStream(const std::shared_ptr<Reader>& r) {
    if (auto p = std::dynamic_pointer_cast<pipeEnd>(r)) p->Close();
}
void CloseStream(const std::shared_ptr<Writer>& w) {
    if (auto p = std::dynamic_pointer_cast<pipeEnd>(w)) p->Close();
}

// Takes one of the child's descriptors over (the child keeps no copy).
std::shared_ptr<pipeEnd> TakeOver(int fd,
                                  const std::shared_ptr<keelkit::platform::Canceller>& stop) {
    if (fd < 0) return nullptr;
    // The copy is numbered 3 or higher, clear of the standard streams, and is not passed on to
    // programs started later. The original stays open, so the caller must still close it.
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return nullptr;
    return std::make_shared<pipeEnd>(own, stop);
}

// Meant for one run per object: KillCommand and Close raise stop_, and nothing here lowers it
// again.
class commandPluginDal : public model::StreamedPluginDal {
  public:
    commandPluginDal(model::Plugin plugin, PluginsHost host,
                     std::shared_ptr<model::ValidateService> validator)
        : plugin_(std::move(plugin)), host_(std::move(host)), validator_(std::move(validator)) {}

    // All checks come before the child is started, so a plugin that is refused never runs any of
    // its code. Streams can come back together with an error, and the caller then has to close
    // them.
    keelkit::Result<model::PluginStreams> Start(model::PluginContext& ctx) override {
        const std::string& tx = ctx.TransactionID;
        if (host_.BeingInstalled && host_.BeingInstalled(plugin_.Name)) {
            log_.Debug(tx, "Plugin start tried during its installation: %+v", plugin_.Name);
            return {{}, ErrInstallInProgress};
        }
        // Opened ahead of the checks so that the signature is verified on this very file, not on
        // whatever the path may name later.
        const int fd = ::open(plugin_.PluginBinaryPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return {{},
                    keelkit::exception::NewSystemError("open", plugin_.PluginBinaryPath, errno)};
        }
        // Stored at once so that the destructor closes it on each of the early returns below.
        exe_ = fd;
        // Here the launch goes by path, which is looked up again after the check. The validated
        // file and the started one are then the same only if other users cannot replace it, hence
        // the look at the folders.
        if (!keelkit::platform::kCanExecFromFd) {
            if (auto err =
                    CheckFolderNotWritableByOthers(plugin_.PluginBinaryPath, host_.PluginFolder)) {
                return {{}, err};
            }
        }
        if (auto err = signatureGuard(tx)) return {{}, err};

        keelkit::platform::ProcessSpec cmdSpec;
        cmdSpec.argv = {plugin_.PluginBinaryPath, plugin_.ConfigFilePath, plugin_.LogFilePath,
                        model::SvrPipeName.Get()};
        // The program that runs is the open file; argv[0] still shows the plugin its path.
        if (keelkit::platform::kCanExecFromFd) cmdSpec.execFd = exe_;
        auto child = keelkit::platform::Child::Start(cmdSpec);
        if (child.err) return {{}, child.err};
        child_ = std::move(child.value);
        // Do uses the id in its log lines and in the PROCESSID header of the reply.
        ctx.ProcessID = child_->Pid();

        model::PluginStreams streams;
        auto in = TakeOver(child_->StdinFd(), stop_);
        auto out = TakeOver(child_->StdoutFd(), stop_);
        auto err = TakeOver(child_->StderrFd(), stop_);
        // Closing the originals leaves ours as the only copies on this side. Were the input's
        // original left open, closing Input in Do would not give the plugin an end of input.
        child_->CloseStdin();
        child_->CloseStdout();
        child_->CloseStderr();
        streams.Input = in;
        streams.Output = out;
        streams.ErrorStream = err;
        if (!in || !out || !err) {
            // The streams that were made go back with the error so that Do can close them. The
            // child stays in child_, whose destruction ends it.
            return {streams, keelkit::exception::NewSystemError("dup", "pipe", errno)};
        }
        return {streams, nullptr};
    }

    // Called by Do after a failed send or by the watchdog's thread while Do is reading. It does
    // not collect the exit status; that is left to Close.
    void KillCommand(model::PluginContext& ctx) override {
        const std::string& tx = ctx.TransactionID;
        log_.Info(tx, "Trying to kill the Plugin: %s using SYSCALL", plugin_.Name);
        if (child_) {
            if (auto err = child_->Kill()) {
                log_.Error(tx, "PluginError",
                           "Error killing Plugin Process using command, will retry using syscall. "
                           "Plugin Name: %s ,Error: %v",
                           plugin_.Name, err);
                log_.Error(tx, "PluginError",
                           "Error killing Plugin Process using syscall, Plugin Name: %s ,Error: %v",
                           plugin_.Name, keelkit::exception::New("NOT IMPLEMENTED"));
                // The stop is raised even though the kill failed, so that Do does not stay in a
                // read for ever.
                stop_->Cancel();
                return;
            }
        }
        // Ends our reads even when something the plugin started holds its pipes.
        stop_->Cancel();
        log_.Info(tx, "The plugin %s execeeded its runtime and hence was terminated forcefully",
                  plugin_.Name);
    }

    // Blocks until the plugin exits, so the caller must have read the output it wants and keep the
    // watchdog armed meanwhile. A bad exit status is only logged and does not alter the reply.
    void Close(model::PluginContext& ctx) override {
        if (!child_) return;
        auto result = child_->Wait();
        // What the plugin wrote is in its pipes now; whatever it left running
        // may keep them open, so the reads end once they are drained.
        stop_->Cancel();
        if (auto err = keelkit::platform::ExitError(result)) {
            log_.Error(ctx.TransactionID, "PluginError",
                       "Plugin execution ends with error, Plugin Name: %s, Error: %v", plugin_.Name,
                       err);
        }
    }

    ~commandPluginDal() override {
        child_.reset();  // kills and reaps a child that still runs
        if (exe_ >= 0) ::close(exe_);
    }

  private:
    keelkit::Error signatureGuard(const std::string& tx) {
        // Validates through exe_, so Start must have opened the file first.
        return CheckPluginSignature(plugin_, validator_, exe_, tx, log_);
    }

    model::Plugin plugin_;
    PluginsHost host_;
    std::shared_ptr<model::ValidateService> validator_;
    keelkit::logger::Log& log_ = keelkit::logger::Get();
    int exe_ = -1;                                         // the executable, opened once
    std::unique_ptr<keelkit::platform::Child> child_;      // set by Start, then only read
    std::shared_ptr<keelkit::platform::Canceller> stop_ =  // ends the stream reads
        std::make_shared<keelkit::platform::Canceller>();
};

// The watchdog's alarm: disarmed once the run is over.
class runWatch {
  public:
    void Disarm() {
        {
            std::lock_guard lock(m_);
            // Set under the lock so that a watcher between its test and its sleep cannot miss it.
            done_ = true;
        }
        cv_.notify_all();
    }
    // False when the limit came first.
    bool WaitUntil(std::chrono::steady_clock::time_point limit) {
        std::unique_lock lock(m_);
        // Returns true at once if the run was over before the wait began, and the predicate sorts
        // out spurious wake-ups. The steady clock keeps changes of the system time from moving the
        // limit.
        return cv_.wait_until(lock, limit, [&] { return done_; });
    }

  private:
    std::mutex m_;  // guards done_
    std::condition_variable cv_;
    bool done_ = false;
};

// A task of its own under the recovery wrapper.
void Spawn(const PluginsHost& host, const std::string& name, const std::string& transactionID,
           std::function<void()> work) {
    // Only the wrapper is copied out of host, because the thread may outlive it. Without a wrapper
    // the work must not throw, as an exception leaving a thread ends the process.
    std::thread([recover = host.Common.WithRecover, name, transactionID, work = std::move(work)] {
        model::Transaction tx{transactionID};
        if (recover) {
            recover(name, &tx, work, nullptr);
        } else {
            work();
        }
    }).detach();
}

// True once a blank line ended a header block in what went past.
class headerTap : public Reader {
  public:
    explicit headerTap(std::shared_ptr<Reader> inner) : inner_(std::move(inner)) {}
    // Passes the bytes on unchanged and only counts them. In "A: 1\r\n\r\n" the first line feed
    // finds 4 bytes and resets the count; the second finds 0, as carriage returns are not counted,
    // and marks the end. The count is a field, so a block split over several reads is still
    // recognised.
    keelkit::Result<std::size_t> Read(char* buf, std::size_t n) override {
        auto got = inner_->Read(buf, n);
        for (std::size_t i = 0; i < got.value && !headerEnded_; ++i) {
            const char c = buf[i];
            if (c == '\n') {
                if (lineBytes_ == 0) headerEnded_ = true;
                lineBytes_ = 0;
            } else if (c != '\r') {
                ++lineBytes_;
            }
        }
        return got;
    }
    bool HeaderEnded() const { return headerEnded_; }

  private:
    std::shared_ptr<Reader> inner_;
    std::size_t lineBytes_ = 0;
    bool headerEnded_ = false;
};

// Runs one plugin start per Do call. The process object is held by shared pointer because the
// watchdog's thread uses it too and may outlast this adapter.
class streamedPluginAdapter : public model::PluginAdapter {
  public:
    streamedPluginAdapter(model::Plugin plugin, model::Factory& f,
                          std::shared_ptr<model::StreamedPluginDal> dal, PluginsHost host)
        : plugin_(std::move(plugin)), client_(f), sDal_(std::move(dal)), host_(std::move(host)) {}

    keelkit::Error Destroy(std::optional<bool>) override {
        return keelkit::exception::New("NOT Implemented");
    }
    keelkit::Error Init() override { return keelkit::exception::New("NOT Implemented"); }
    std::string PluginName() override { return plugin_.Name; }
    keelkit::Error UpdateConfig(model::PluginContext&, const keelschema::agent::MailboxMessage&,
                                const std::vector<keelkit::config::UpdatedConfig>&) override {
        return nullptr;  // a one-shot plugin reads its file at each start
    }

    // Blocks until the plugin has replied and exited, or has been ended. A reply can come back
    // together with an error, when its body broke off or could not be read, so callers should look
    // at both.
    keelkit::Result<model::IPCResponse> Do(model::PluginContext& ctx) override {
        const std::string tx = ctx.TransactionID;
        const auto& request = ctx.Request;
        log_.Debug(tx, "Do: Attempting to invoke Plugin: %s with path %s.", plugin_.Path,
                   request.Path);
        auto started = sDal_->Start(ctx);
        if (started.err) {
            // A failed start may still have produced some of the three streams; null ones are
            // skipped.
            closeReaderWriter(started.value.Input, started.value.Output, started.value.ErrorStream);
            return {{}, started.err};
        }
        auto streams = started.value;
        log_.Debug(tx, "Do: Successfully invoked Plugin: %s with path %s. Process id : %d",
                   plugin_.Path, request.Path, ctx.ProcessID);

        auto watch = std::make_shared<runWatch>();
        // Armed before anything is sent, so the limit covers the send, the reading and the wait
        // for the exit.
        startWatchdog(ctx, watch);
        // Error output needs a reader of its own: a plugin that filled that pipe while Do waited
        // on the other two would block, and so would Do.
        startRelay(tx, streams.ErrorStream);

        auto sender = client_.GetClient(streams.Input, nullptr);
        if (auto err = sender->SendRequest(request)) {
            // The error stream is left out because the relay's thread is using it and closes it
            // itself.
            closeReaderWriter(streams.Input, streams.Output, nullptr);
            // The kill goes before Close, which waits for the exit and could otherwise last as
            // long as the plugin likes.
            sDal_->KillCommand(ctx);
            sDal_->Close(ctx);
            watch->Disarm();
            return {{}, err};
        }
        // Gives the plugin its end of input; one that reads until the end would otherwise never
        // answer.
        CloseStream(streams.Input);

        auto got = ReadPluginReply(
            [this](std::shared_ptr<Reader> r) { return client_.GetClient(nullptr, std::move(r)); },
            streams.Output, tx, log_);
        if (got.transactionDefaulted) {
            log_.Debug(tx, "Do: Plugin %s on path %s did not set transaction ID. Process id :: %d",
                       plugin_.Path, request.Path, ctx.ProcessID);
        }
        // logOutcome reads through the reply whenever there is no read error. That holds because
        // ReadPluginReply sets received in that case.
        logOutcome(ctx, got.received ? &got.reply : nullptr, got.readErr);
        if (got.checkErr) {
            log_.Error(tx, "PluginError",
                       "Do: Plugin %s on path %s. Message Validation failed. Error : %v",
                       plugin_.Path, request.Path, got.checkErr);
        }
        // Closed before the wait, so that a plugin still writing gets an error instead of blocking
        // on a full pipe that nobody reads.
        CloseStream(streams.Output);
        sDal_->Close(ctx);
        // Disarmed only after Close, so a plugin that has replied but does not exit is still ended
        // at the limit.
        watch->Disarm();

        if (!got.received) {
            return {{}, keelkit::Errorf("%s : %v", "ErrPluginResponseNil", got.readErr)};
        }
        got.reply.Headers.SetKeyValue("PROCESSID", std::to_string(ctx.ProcessID));
        // A read error goes before a validation error, since a broken read is usually what the
        // later check trips over.
        return {std::move(got.reply), got.readErr ? got.readErr : got.checkErr};
    }

  private:
    void startWatchdog(const model::PluginContext& ctx, const std::shared_ptr<runWatch>& watch) {
        const auto limit =
            std::chrono::seconds(ctx.DefaultPluginExecutionTimeoutInSeconds) + kTimeoutGrace;
        // Fixed here and not in the thread, so a slow thread start does not lengthen the run. The
        // limit shown in the log is the one before scaling.
        const auto deadline =
            std::chrono::steady_clock::now() +
            keelkit::platform::Scaled(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
        // A copy with just the fields the kill and its messages need, because the caller's context
        // may be gone when the alarm fires.
        model::PluginContext killCtx;
        killCtx.TransactionID = ctx.TransactionID;
        killCtx.Plugin = plugin_;
        killCtx.ProcessID = ctx.ProcessID;
        Spawn(host_, "PluginManagerCheckCommandTimeout", ctx.TransactionID,
              [watch, deadline, limit, killCtx, dal = sDal_]() mutable {
                  // The normal end: the run was over in time and the thread lets go of the process
                  // object.
                  if (watch->WaitUntil(deadline)) return;
                  auto& log = keelkit::logger::Get();
                  log.Error(
                      killCtx.TransactionID, "ErrFailedToProcess",
                      "Plugin Execution exceeded timeout period of %s for plugin %s, "
                      "Preparing to Terminate",
                      keelkit::util::DurationText(
                          std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count()),
                      killCtx.Plugin.Path);
                  // Kills the child and raises the stop, which brings Do out of a read that would
                  // not end by itself.
                  dal->KillCommand(killCtx);
                  log.Error(killCtx.TransactionID, "PluginError",
                            "Killed using command object Plugin Name: %s", killCtx.Plugin.Name);
              });
    }

    void startRelay(const std::string& tx, std::shared_ptr<Reader> errors) {
        // The stream is moved into the task, which is its one user from here on and closes it
        // whether or not there was a log writer to copy to.
        Spawn(host_, "ScanLogMessages", tx, [errors = std::move(errors), name = plugin_.Name] {
            auto& log = keelkit::logger::Get();
            auto out = log.GetWriter();
            if (errors && out) RelayLines(*errors, *out, name, log);
            CloseStream(errors);
        });
    }

    void logOutcome(const model::PluginContext& ctx, const model::IPCResponse* reply,
                    const keelkit::Error& readErr) {
        const std::string& tx = ctx.TransactionID;
        const auto& path = ctx.Request.Path;
        if (readErr) {
            // With a read error the reply may be missing, and the log then shows a placeholder.
            std::string shown = reply ? keelkit::util::Sprintf("&{Status:%d TransactionID:%s}",
                                                               reply->Status, reply->TransactionID)
                                      : "<nil>";
            log_.Error(tx, "PluginError", "Do: Plugin %s on path %s has returned response %+v %s",
                       plugin_.Path, path, shown, readErr.Text());
        } else if (reply->Status == 200) {
            log_.Debug(tx,
                       "Do: Plugin %s on path %s has returned data successfully. Process id :: %d",
                       plugin_.Path, path, ctx.ProcessID);
        } else if (reply->Status == 204) {
            log_.Debug(tx, "Response: %s -> Hostwarden, Status code : %v", plugin_.Name,
                       reply->Status);
        } else {
            // Other status codes are not treated as errors here; the reply reaches the caller with
            // its status unchanged.
            log_.Debug(tx,
                       "Do: Plugin %s on path %s has returned response status code: %v and root "
                       "cause error : %v",
                       plugin_.Path, path, reply->Status,
                       reply->Headers.GetKeyValues("Halvern-Plugin-Error-Code"));
        }
    }

    void closeReaderWriter(const std::shared_ptr<Writer>& w, const std::shared_ptr<Reader>& r,
                           const std::shared_ptr<Reader>& errors) {
        CloseStream(w);
        CloseStream(r);
        CloseStream(errors);
    }

    model::Plugin plugin_;
    model::Factory& client_;
    std::shared_ptr<model::StreamedPluginDal> sDal_;
    PluginsHost host_;
    keelkit::logger::Log& log_ = keelkit::logger::Get();
};

}  // namespace

// Only builds the object; nothing is opened or started until Start.
std::shared_ptr<model::StreamedPluginDal> NewCommandPluginDal(
    const model::Plugin& plugin, PluginsHost host,
    std::shared_ptr<model::ValidateService> validator) {
    return std::make_shared<commandPluginDal>(plugin, std::move(host), std::move(validator));
}

// The factory is kept by reference and must outlive the adapter.
std::shared_ptr<model::PluginAdapter> NewStreamedPluginAdapter(
    const model::Plugin& plugin, model::Factory& f, std::shared_ptr<model::StreamedPluginDal> dal,
    PluginsHost host) {
    return std::make_shared<streamedPluginAdapter>(plugin, f, std::move(dal), std::move(host));
}

// Reads the whole reply, body included, and sorts the outcome into fields: received tells whether
// there is a reply at all, readErr how the reading went and checkErr how the body check went.
PluginReply ReadPluginReply(const ReplyClientMaker& makeClient, std::shared_ptr<Reader> out,
                            const std::string& transactionID, keelkit::logger::Log& log) {
    PluginReply got;
    // Watches the bytes on their way to the client, which cannot say by itself how far it got
    // before an error.
    auto tap = std::make_shared<headerTap>(std::move(out));
    auto received = makeClient(tap)->ReceiveResponse();
    got.readErr = received.err;
    // An error after the header block still leaves a usable reply. If the stream breaks off within
    // the body, received is true and readErr is set; if it breaks off within the headers, received
    // is false.
    got.received = !received.err || tap->HeaderEnded();
    if (!got.received) return got;
    got.reply = std::move(received.value);
    if (got.reply.TransactionID.empty()) {
        // A plugin may leave the id out; the request's own id is put in and the flag lets Do log
        // it.
        got.reply.TransactionID = transactionID;
        got.transactionDefaulted = true;
    }
    auto body = ValidateResponse(log, &got.reply, transactionID);
    // The check has read the original body to its end, so the buffered copy must take its place.
    // It is null for a blank message or a failed read.
    got.reply.Body = body.value;
    got.checkErr = body.err;
    return got;
}

// Buffers the body and leaves the reply with a single Content-MD5 header. A checksum that differs
// is logged but is not returned as an error; only a failed read is.
keelkit::Result<std::shared_ptr<Reader>> ValidateResponse(keelkit::logger::Log& log,
                                                          keelkit::protocol::Response* reply,
                                                          const std::string& transactionID) {
    if (reply == nullptr) return {nullptr, nullptr};
    std::string body;
    if (!reply->Body) {
        log.Debug(transactionID, "Blank message received from plugin ");
    } else {
        // Everything is read now because Do closes the plugin's output soon after, and a body
        // still tied to that pipe would be lost.
        auto all = keelkit::protocol::ReadAll(*reply->Body);
        if (all.err) {
            log.Error(transactionID, "ErrResponseBody", "Error while reading response body: %v",
                      all.err);
            return {nullptr, all.err};
        }
        body = std::move(all.value);
    }
    const std::string computed = keelkit::utils::GetChecksum(body);
    std::string received;
    // Removes the header in every spelling of upper and lower case, so that just one is left after
    // it is set again below. The first value that is not empty is the one compared. Erasing
    // returns the next position, hence no increment in that branch.
    for (auto it = reply->Headers.begin(); it != reply->Headers.end();) {
        if (keelkit::strings::EqualFold(it->first, "Content-MD5")) {
            if (received.empty() && !it->second.empty()) received = it->second.front();
            it = reply->Headers.erase(it);
        } else {
            ++it;
        }
    }
    if (!received.empty() && received != computed) {
        log.Error(transactionID, "UnsupportedMessage",
                  "Invalid message received from plugin, expected checksum :: %v and received "
                  "checksum :: %v with message length : %d",
                  computed, received, body.size());
    }
    // A checksum the plugin sent is kept, even one that did not match; without one the computed
    // value is filled in. For a blank message that is the checksum of an empty text.
    reply->Headers.SetKeyValue("Content-MD5", received.empty() ? computed : received);
    if (!reply->Body) return {nullptr, nullptr};
    return {keelkit::protocol::NewBody(std::move(body)), nullptr};
}

// Reads until the end of the stream or an error and writes each line with one call, so lines from
// several plugins are not mixed piece by piece by this function. How the stream ended is not
// reported.
void RelayLines(Reader& in, keelkit::logger::Writer& out, const std::string& pluginName,
                keelkit::logger::Log& log) {
    std::string line;
    char buf[16384];
    auto emit = [&](std::string_view text) {
        std::string one(text);
        one += '\n';
        // A failed write costs that one line. The loop goes on, because the plugin would block on
        // a full pipe if the reading stopped.
        if (auto err = out.Write(one)) {
            log.Debug("",
                      "Unable to merge %s plugin log messages in centralized file with Error : %v",
                      pluginName, err);
        }
    };
    for (;;) {
        auto got = in.Read(buf, sizeof buf);
        if (got.err || got.value == 0) break;
        for (std::size_t i = 0; i < got.value; ++i) {
            const char c = buf[i];
            if (c == '\n') {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                emit(line);
                line.clear();
                continue;
            }
            line += c;
            // A carriage return may still be dropped by the line feed that
            // follows it; everything else beyond the limit goes out now.
            if (line.size() > kMaxLogLine) {
                // Keeps memory bounded when a plugin writes without line feeds. If the limit were
                // 4, "abcdef" and a line feed would go out as "abcd" at the fifth character and
                // then as "ef".
                emit(std::string_view(line).substr(0, kMaxLogLine));
                line.erase(0, kMaxLogLine);
            }
        }
    }
    // The last line may lack its line feed, for instance when the plugin was killed.
    if (!line.empty()) emit(line);
}

// Two settings decide: with ValidatePlugin off nothing is checked, and a failed check refuses the
// plugin only when BlockPluginOnValidationFailure is on as well. Otherwise the failure is logged
// and the start goes ahead.
keelkit::Error CheckPluginSignature(const model::Plugin& plugin,
                                    const std::shared_ptr<model::ValidateService>& validator,
                                    int fd, const std::string& tx, keelkit::logger::Log& log) {
    auto st = conf::Get()->CoreStaticConfig();
    if (!st->ValidatePlugin) return nullptr;
    log.Debug(tx, "Validating Plugin %s", plugin.Name);
    // A missing validator counts as a failed check, not as a passed one.
    const bool valid = validator && validator->Validate(tx, fd);
    if (!valid) {
        log.Debug(tx, "Plugin Verification Failed %s", plugin.Name);
        if (st->BlockPluginOnValidationFailure) {
            return keelkit::Errorf("Not able to Validate Plugin %s", plugin.Name);
        }
    }
    log.Debug(tx,
              "Validating Plugin %s Completed with Configuration isValidPlugin %t "
              "BlockPluginOnValidationFailure %t ",
              plugin.Name, st->ValidatePlugin, st->BlockPluginOnValidationFailure);
    return nullptr;
}

// Walks from the file's own folder up to the plugin folder, both included. For /opt/p/a/x below
// /opt/p it looks at /opt/p/a and then /opt/p.
keelkit::Error CheckFolderNotWritableByOthers(const std::string& file,
                                              const std::string& pluginFolder) {
    // Both paths are resolved first, so a link that leads out of the plugin folder is judged by
    // where it ends. realpath allocates its result, which is why both are freed; freeing null does
    // nothing.
    char* real = ::realpath(file.c_str(), nullptr);
    char* top = ::realpath(pluginFolder.c_str(), nullptr);
    std::string realFile = real ? real : "", realTop = top ? top : "";
    std::free(real);
    std::free(top);
    // The added slash makes the match stop at a folder boundary: /opt/p2/x starts with /opt/p but
    // not with /opt/p/. A path that could not be resolved is refused in the same way.
    if (realFile.empty() || realTop.empty() || realFile.rfind(realTop + "/", 0) != 0) {
        return keelkit::Errorf("plugin %s is not below %s", file, pluginFolder);
    }
    for (std::string dir = keelkit::platform::DirOf(realFile);;
         dir = keelkit::platform::DirOf(dir)) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0)
            return keelkit::exception::NewSystemError("stat", dir, errno);
        // 022 covers the write bits of group and others: mode 0755 passes, while 0775 leaves 020
        // and is refused. The owner must be root or the agent's own user, since an owner can
        // change the mode at will.
        if ((st.st_mode & 022) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
            return keelkit::Errorf("plugin folder %s can be written by others", dir);
        }
        // Each step shortens dir along realFile, which begins with realTop, so equal length means
        // the plugin folder itself has just been checked.
        if (dir.size() <= realTop.size()) break;
    }
    return nullptr;
}

}  // namespace hostwarden::pluginmanager
