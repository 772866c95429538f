/*
 * Moves what plugins write to their log sockets into the agent's log. CreateLoggingPipe starts an
 * accept loop on startListener, which gives each connection its own loop on writeLogs. These tasks
 * and Close share the listener, the path and the list of copies under one mutex, which is released
 * before an accept, a read or a Stop can block. A blocked task is woken by closing what it waits
 * on.
 */
#include "hostwarden/services/logging.h"

#include <chrono>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/model.h"
#include "keelkit/platform/sleeper.h"

namespace hostwarden::services {

namespace {
// Upper bound of one read, and so of one write to the log: 32768 bytes. A burst of 70000 bytes
// takes at least three pieces, for example 32768 + 32768 + 4464.
constexpr std::size_t kCopyChunk = 32 * 1024;
}  // namespace

loggingServiceImpl::loggingServiceImpl(
    std::shared_ptr<const keelkit::namedpipes::ServerPipe> server, keelkit::logger::Log& log)
    : server(std::move(server)), log(log) {}

loggingServiceImpl::~loggingServiceImpl() { (void)Close(); }

keelkit::Error loggingServiceImpl::CreateLoggingPipe(const std::string& socketPath) {
    auto created = server->CreatePipe(socketPath, conf::NamedPipesSecurityConfig());
    if (created.err) return created.err;
    std::lock_guard<std::mutex> lock(m_);
    listener = std::shared_ptr<keelkit::namedpipes::Listener>(std::move(created.value));
    path = socketPath;
    acceptLoop = std::make_unique<model::Loop>("CreateLoggingPipeStartListener",
                                               [this](model::Loop& loop) { startListener(loop); });
    // Closing the socket ends a waiting accept; the loop then sees it stops.
    acceptLoop->OnStop([l = listener] { (void)l->Close(); });
    // Started with m_ still held: startListener takes the same mutex first, so it cannot read the
    // listener and path before they are set.
    acceptLoop->Start();
    return nullptr;
}

keelkit::Error loggingServiceImpl::Close() {
    std::shared_ptr<keelkit::namedpipes::Listener> l;
    std::unique_ptr<model::Loop> accepting;
    std::vector<std::unique_ptr<model::Loop>> running;
    {
        std::lock_guard<std::mutex> lock(m_);
        l = listener;
        // Moved out here and stopped unlocked below: the accept task itself needs m_ to add a
        // copy, so waiting for it under the lock could deadlock.
        accepting = std::move(acceptLoop);
    }
    keelkit::Error err = l ? l->Close() : nullptr;
    // The accept task first, so that it starts no copy while they are stopped.
    if (accepting) accepting->Stop();
    {
        std::lock_guard<std::mutex> lock(m_);
        // Taken only now, since the accept task may have added a copy after the first lock was
        // released.
        running = std::move(copies);
    }
    for (auto& copy : running) copy->Stop();
    return err;
}

void loggingServiceImpl::startListener(model::Loop& loop) {
    std::shared_ptr<keelkit::namedpipes::Listener> l;
    std::string socketPath;
    {
        std::lock_guard<std::mutex> lock(m_);
        l = listener;
        socketPath = path;
    }
    int failures = 0;
    while (!loop.Stopping()) {
        auto conn = l->Accept();
        // Close makes a blocked Accept return, and that result must be neither logged nor counted
        // as a failure.
        if (loop.Stopping()) break;
        if (conn.err) {
            log.Error("Init", "ErrFailedToProcess", "Logging: %s, Pipe accept failed: %v",
                      socketPath, conn.err);
            if (++failures > kMaxLoggingAcceptFailures) break;
            if (!loop.Sleep(keelkit::platform::Scaled(
                    std::chrono::seconds(model::DefaultAcceptWaitTimeInSeconds)))) {
                break;
            }
            continue;
        }
        auto c = conn.value;
        auto copy = std::make_unique<model::Loop>(
            "StartListenerWriteLogs", [this, c](model::Loop& self) { writeLogs(self, c); });
        // Setting a stop flag would not wake a task blocked in Read; closing the connection does.
        copy->OnStop([c] { (void)c->Close(); });
        std::lock_guard<std::mutex> lock(m_);
        // Forget copies that have ended, so that a plugin that reconnects
        // for years does not grow the list.
        std::erase_if(copies, [](const std::unique_ptr<model::Loop>& t) { return !t->Running(); });
        copy->Start();
        copies.push_back(std::move(copy));
    }
    // Reached after an orderly stop too, not just after too many failures.
    log.Error("Init", "ErrFailedToProcess", "Logging: %s, Shutdown server", socketPath);
}

void loggingServiceImpl::writeLogs(model::Loop& loop,
                                   const std::shared_ptr<keelkit::namedpipes::Conn>& conn) {
    auto out = log.GetWriter();
    std::string socketPath;
    {
        std::lock_guard<std::mutex> lock(m_);
        socketPath = path;
    }
    std::string buf(kCopyChunk, '\0');
    keelkit::Error failure;
    while (!loop.Stopping()) {
        auto n = conn->Read(buf.data(), buf.size());
        if (n.err) {
            if (!loop.Stopping()) failure = n.err;  // a close of ours is no failure
            break;
        }
        if (n.value == 0) break;  // the plugin closed its end
        if (auto err = out->Write(std::string_view(buf.data(), n.value))) {
            failure = err;
            break;
        }
    }
    if (failure) {
        log.Error(kLogCopyTransactionID, "PluginError",
                  "Unable to merge %s plugin log messages in centralized file with Error : %v",
                  socketPath, failure);
    }
    (void)conn->Close();  // the copy is over either way
}

}  // namespace hostwarden::services
