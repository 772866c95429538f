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

#include "hostwarden/conf/conf.h"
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

// Puts the built-in defaults back in place of the core and static parts.
void ResetConfig();

// An outbound message: status 200, the body, the headers (one value each),
// transaction id "txn-test" unless given.
keelkit::protocol::Response Message(
    const std::string& body,
    std::initializer_list<std::pair<std::string, std::string>> headers = {},
    const std::string& transactionID = "txn-test");

}  // namespace outboundtest
