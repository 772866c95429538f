// Helpers for tests of the outbound road (transport, routing, offline store,
// message service, backlog sender).
//
//   std::string pub = outboundtest::InstallAgentKeys();   // key manager + key pair
//   cloud.RequireSignature(pub);                          // the cloud checks every body
//   outboundtest::SetConfig([&](auto& core, auto& st) {
//       core.AgentServiceURL = cloud.HttpURL() + "/agent/v1";
//       core.EndpointID = "ep-1";
//       st.AgentBatchSize = 5;
//   });
//   auto msg = outboundtest::Message("body", {{"Halvern-Plugin-Broker-Path", "/x"}});
//
// The key pair is made once per process (2048-bit RSA) and installed as
// model::AgentCryptoMgr / model::AgentKey; the private key text is protected
// by a fixed test password.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/transport.h"
#include "keelkit/plugin/protocol/protocol.h"

namespace outboundtest {

// Installs the process's test key pair; returns its public key (PEM).
std::string InstallAgentKeys();
// Installs a key pair made by InstallAgentKeys in another process (the
// private key text is protected by the same test password).
void InstallAgentKeys(const std::string& privatePem, const std::string& publicPem);

// Publishes a changed copy of the core and static parts of the configuration
// in force (the other parts stay).
void SetConfig(const std::function<void(hostwarden::conf::CoreConfig&,
                                        hostwarden::conf::CoreStaticConfig&)>& change);

// Publishes a changed copy of the plugin part of the configuration in force.
void SetPluginConfig(const std::function<void(hostwarden::conf::AgentPluginConfig&)>& change);

// Puts the built-in defaults back in place of the core and static parts.
void ResetConfig();

// Keeps the configuration in force when made and publishes it again when it
// goes out of scope: a fixture member declared before what the test changes,
// so that every change of the test ends with it.
//
//   outboundtest::RestoreConfig restore;          // first member
//   void SetUp() override { outboundtest::SetConfig(...); }
class RestoreConfig {
  public:
    RestoreConfig();
    ~RestoreConfig();
    RestoreConfig(const RestoreConfig&) = delete;
    RestoreConfig& operator=(const RestoreConfig&) = delete;

  private:
    hostwarden::conf::Parts saved_;
};

// An outbound message: status 200, the body, the headers (one value each),
// transaction id "txn-test" unless given.
keelkit::protocol::Response Message(
    const std::string& body,
    std::initializer_list<std::pair<std::string, std::string>> headers = {},
    const std::string& transactionID = "txn-test");

// One gzip member of `data` (zlib, default level) and its inverse; Gunzip
// gives what it could unpack of damaged input.
std::string Gzip(const std::string& data);
std::string Gunzip(const std::string& data);

// A reply with a status (its status text the number) and a body.
hostwarden::model::HTTPResponse Reply(int status, std::string body = {});

// A message service that records what it is given and answers each message
// with `answer`, or without one with `reply` and `err` (default: 200, no body,
// no error). The body of each recorded message is in `bodies`.
class RecordingCommunicator : public hostwarden::model::CommunicatorService {
  public:
    using Answer = std::function<keelkit::Result<hostwarden::model::HTTPResponse>(
        const hostwarden::model::IPCResponse&)>;
    keelkit::Result<hostwarden::model::HTTPResponse> SendMessage(
        const hostwarden::model::IPCResponse& message) override;
    keelkit::Result<hostwarden::model::HTTPResponse> WebPostMailboxMessageData(
        const hostwarden::model::IPCResponse& message, const std::string& method) override;

    std::vector<hostwarden::model::IPCResponse> sent;
    std::vector<std::string> bodies;
    Answer answer;
    hostwarden::model::HTTPResponse reply = Reply(200);
    keelkit::Error err;
};

}  // namespace outboundtest
