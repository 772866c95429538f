// A small message service for tests of packages that send through the
// model's CommunicatorService but may not link the real one: it turns a
// message into an HTTP request to the test cloud, with the agent's address
// rules in their simplest form.
//
//   cloudcomm::SetConfig([&](auto& core, auto& st) {
//       core.HeartbeatServiceURL = cloud.HttpURL();
//       core.EndpointID = "ep-1";
//   });
//   auto comm = std::make_shared<cloudcomm::CloudCommunicator>();
//   factory.communicatorService = comm;
//
// Address: "Halvern-Plugin-Communication-Path" set: the agent service URL and
// that path; otherwise a base chosen by "Halvern-HTTP-Secure" ("false": the
// heartbeat URL, "heartbeatSecureTrue": the secure heartbeat URL, anything
// else: the agent service URL), "/", the endpoint id and
// "Halvern-Plugin-Broker-Path"; a message for a proxied device
// ("Halvern-Probe-Endpointid" set) uses the device's endpoint id from the
// core record. No endpoint id: SendMessage answers 412
// "ErrAgentMappingNotFound" with a JSON content type, as the real service
// does. Every header of the message is sent. HTTPS is verified against the
// trust store under the root prefix (install the test cloud's CA there).
// `Calls()` counts sends; `failNext` makes the next sends fail without a
// request. Safe from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/frame.h"
#include "hostwarden/model/transport.h"

namespace cloudcomm {

class CloudCommunicator : public hostwarden::model::CommunicatorService {
  public:
    keelkit::Result<hostwarden::model::HTTPResponse> SendMessage(
        const hostwarden::model::IPCResponse& message) override;
    keelkit::Result<hostwarden::model::HTTPResponse> WebPostMailboxMessageData(
        const hostwarden::model::IPCResponse& message, const std::string& method) override;

    int Calls() const { return calls_; }
    // Called before every send; an exception thrown there leaves the call.
    std::function<void()> beforeSend;

  private:
    keelkit::Result<hostwarden::model::HTTPResponse> send(
        const hostwarden::model::IPCResponse& message, const std::string& method, bool own412);
    std::atomic<int> calls_{0};
};

// A service init that knows only the core configuration's path (where saves
// of the core record go) and, when given, the product folder; everything
// else is empty.
class PathInit : public hostwarden::model::ServiceInit {
  public:
    explicit PathInit(std::string path, std::string productDir = {})
        : path_(std::move(path)), productDir_(std::move(productDir)) {}
    std::string GetConfigPath() override { return path_; }
    std::string GetExecutablePath() override { return {}; }
    std::string GetVelmoraPath() override { return productDir_; }
    std::string GetLogFilePath() override { return {}; }
    std::string GetRegToken() override { return {}; }
    std::string GetQRVMInstallFlag() override { return {}; }
    std::string GetServiceName() override { return {}; }
    void SetupLogFile(const std::vector<std::string>&) override {}
    void SetupOsArgs(const std::vector<std::string>&) override {}

  private:
    std::string path_;
    std::string productDir_;
};

// Publishes fresh built-in core and static parts, changed by `change`, as the
// configuration in force (the other parts stay).
void SetConfig(const std::function<void(hostwarden::conf::CoreConfig&,
                                        hostwarden::conf::CoreStaticConfig&)>& change);

}  // namespace cloudcomm
