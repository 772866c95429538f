// The plugin log pipes: one listening socket per long-running plugin
// ("/tmp/<plugin name>logger" under the root prefix, 0600, peers checked by
// the socket layer) whose connections are copied, byte for byte, into the
// agent's own log file.
//
// `CreateLoggingPipe` listens and returns at once; an accept task serves the
// socket and starts one copy task per connection. A copy hands every piece
// it reads to the log writer in one write (pieces of several plugins may
// interleave in the file, a piece is never split) until the plugin closes
// its end. Failed accepts are counted over the listener's whole life; after
// the sixth the socket is given up. Between failures the accept task waits
// 10 seconds (a fixed wait, scaled in tests).
//
// `Close` closes the listening socket and ends the accept task and every
// copy task, and waits for them; the destructor does the same, so no task
// of a logging service outlives it. Every task is a model loop, so the
// process's shut-down ends their waits as well.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostwarden/model/loop.h"
#include "hostwarden/model/plugins.h"
#include "keelkit/namedpipes/namedpipes.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::services {

// Failed accepts a logging socket survives.
inline constexpr int kMaxLoggingAcceptFailures = 5;
// Transaction id of the copy tasks and their log lines.
inline constexpr const char* kLogCopyTransactionID = "TransactionLRP";

class loggingServiceImpl : public model::LoggingService {
  public:
    loggingServiceImpl(std::shared_ptr<const keelkit::namedpipes::ServerPipe> server,
                       keelkit::logger::Log& log);
    ~loggingServiceImpl() override;

    keelkit::Error CreateLoggingPipe(const std::string& path) override;
    keelkit::Error Close() override;

  private:
    void startListener(model::Loop& loop);
    void writeLogs(model::Loop& loop, const std::shared_ptr<keelkit::namedpipes::Conn>& conn);

    std::shared_ptr<const keelkit::namedpipes::ServerPipe> server;
    keelkit::logger::Log& log;

    std::mutex m_;  // guards the fields below
    std::shared_ptr<keelkit::namedpipes::Listener> listener;
    std::string path;
    std::unique_ptr<model::Loop> acceptLoop;
    std::vector<std::unique_ptr<model::Loop>> copies;
};

}  // namespace hostwarden::services
