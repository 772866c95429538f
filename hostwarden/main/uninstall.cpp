/*
 * Carries out the uninstall command: it sets up logging, loads the stored configuration, asks the
 * remote service to deregister the endpoint and then has the agent removed locally. The stored
 * endpoint id picks the path: a blank one skips the network and goes straight to removal, any
 * other needs a 200 reply first. A failed deregistration returns an error before the removal is
 * reached. The order matters, since the id and the signing key both come from the loaded
 * configuration.
 */
#include "hostwarden/main/uninstall.h"

#include <filesystem>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/frame.h"
#include "hostwarden/model/model.h"
#include "hostwarden/model/registration.h"
#include "hostwarden/superfactory/superfactory.h"
#include "keelkit/communication/http/http.h"
#include "keelkit/exception/exception.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::agentmain {

namespace {

namespace sf = superfactory;

keelkit::logger::Log& Lg() { return keelkit::logger::Get(); }

// Sends the deregistration for the stored endpoint id.
keelkit::Result<model::HTTPResponse> deregisterAgent(model::UnRegisterService& svc,
                                                     const std::string& reason,
                                                     const std::string& transactionID) {
    // The request carries a new id of its own; the caller's transactionID only tags the log line
    // below.
    auto id = model::NewTransactionID();
    if (id.err) {
        Lg().Error(transactionID, "ErrFailedToGenerate",
                   "DeregisterAgent: Unable to generate transaction, Error: %v", id.err);
    }
    // Failing to generate an id is not fatal: the default id takes its place and the request still
    // goes out.
    model::Transaction tx{id.err ? model::DefaultTransactionID : id.value};
    return svc.Uninstall(conf::Get()->CoreConfig()->EndpointID, reason, tx);
}

void removeAgent(model::Transaction& tx, model::RemoveAgentSource source) {
    auto& f = sf::Instance();
    if (auto dereg = f.GetDeRegisterService(f)) dereg->RemoveAgent(tx, source);
}

}  // namespace

keelkit::Error uninstallAgent(const std::vector<std::string>& args) {
    auto& f = sf::Instance();
    auto init = f.GetServiceInit();
    init->SetupOsArgs(args);

    keelkit::logger::Config lc;
    // Keeps only the last path component, so "/usr/bin/hostwarden" gives "hostwarden"; the
    // fallback avoids reading args[0] from an empty vector.
    lc.Name = std::filesystem::path(args.empty() ? "hostwarden" : args[0]).filename().string();
    lc.FileName = init->GetLogFilePath();
    lc.LogLevel = keelkit::logger::TRACE;
    lc.MaxSize = 20;
    lc.MaxBackups = 5;
    lc.ServiceName = "HOSTWARDEN";
    (void)keelkit::logger::Update(lc);

    auto id = model::NewTransactionID();
    if (id.err) {
        Lg().Error("NoTransactionID", "ErrFailedToGenerate",
                   "UninstallAgent: Unable to generate transaction, Error: %v", id.err);
    }
    model::Transaction tx{id.err ? model::DefaultTransactionID : id.value};

    // A load error is logged but does not end the command; the endpoint id read below decides how
    // it goes on.
    auto loaded = conf::Initialize(init->GetConfigPath(), tx.TransactionID);
    if (loaded.err) {
        Lg().Error(tx.TransactionID, "ErrFailedToFetchAgentConfig",
                   "UninstallAgent : Failed to get config");
    }
    // The configuration decides the log level of the service, never of this
    // command: the load above must not have changed it.
    (void)keelkit::logger::Update(lc);
    const auto core = conf::Get()->CoreConfig();
    if (core->EndpointID.empty()) {
        Lg().Error(tx.TransactionID, "UnknownConfiguration",
                   "UninstallAgent : Endpoint ID is blank, proceeding uninstallation without "
                   "sending message to KVARD; error %v",
                   loaded.err);
        removeAgent(tx, model::RemoveAgentSourceInstallerBlankEndpointID);
        return nullptr;
    }

    // The outbound road, and the endpoint's stored key to sign the request.
    if (auto err = sf::Init()) {
        Lg().Warn(tx.TransactionID, "The agent's key store password is not available: %v", err);
    }
    // Must come before deregisterAgent, whose request is signed with this key.
    model::AgentKey.Set({core->PrivateKey, ""});

    auto dereg = f.GetDeRegisterService(f);
    // A null service becomes an error result, so the single check below covers it along with a
    // failed send and a missing reply.
    auto sent = dereg ? deregisterAgent(*dereg, "UninstalledOnEndpoint", tx.TransactionID)
                      : keelkit::Result<model::HTTPResponse>{
                            nullptr, keelkit::exception::New("no deregistration service")};
    if (sent.err || !sent.value) {
        Lg().Error(tx.TransactionID, "ErrRegistrationFailed",
                   "Uninstall Agent : Failed to send uninstall message to KVARD %v", sent.err);
        // With no reply and no error, returning sent.err would read as success, so a fixed error
        // replaces it.
        return sent.err ? sent.err : keelkit::exception::New("ErrRegistrationFailed");
    }
    // The transport has read the reply's body whole; dropping it here closes it.
    const int status = sent.value->StatusCode;
    sent.value.reset();
    // Any status but 200 is a failure, even another 2xx such as 202, and returns before
    // removeAgent.
    if (status != 200) {
        Lg().Error(tx.TransactionID, "ErrRegistrationFailed",
                   "Uninstall Agent : Failed to send uninstall message to KVARD, received status "
                   "code %v;error: %v",
                   status, sent.err);
        return keelkit::Errorf("ErrRegistrationFailed: status %d", status);
    }
    removeAgent(tx, model::RemoveAgentSourceInstaller);
    return nullptr;
}

}  // namespace hostwarden::agentmain
