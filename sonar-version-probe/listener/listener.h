// The listener of sonar-version-probe: one request read from standard input,
// routed to "/version", one reply written to standard output.
#pragma once

#include <memory>

#include "keelkit/exception/error.h"
#include "keelkit/plugin/protocol/protocol.h"
#include "keelkit/runtime/logger/logger.h"
#include "sonar-version-probe/conf/conf.h"

namespace sonar::listener {

inline constexpr const char* kVersionRoute = "/version";

class ListenImpl {
  public:
    ListenImpl(std::unique_ptr<keelkit::protocol::Server> server, keelkit::logger::Log& log,
               std::shared_ptr<conf::Service> config);

    // Registers the route, handles one request and sends its reply; returns
    // the send error.
    keelkit::Error Process();

  private:
    keelkit::Error registerRoutes();
    keelkit::protocol::Response handleRequest();
    keelkit::protocol::Response createErrorResponse(int status, const std::string& txn,
                                                    const keelkit::Error& err);

    std::unique_ptr<keelkit::protocol::Server> server_;
    keelkit::logger::Log& log_;
    std::shared_ptr<conf::Service> config_;
};

// A listener over standard input and standard output.
std::unique_ptr<ListenImpl> GetListener(std::shared_ptr<conf::Service> config);

}  // namespace sonar::listener
