/*
 * Serialises an error record, wraps it in an outbound message and hands that to the message
 * service. The service object only forwards to the sender, which does the work and judges the
 * reply. Each factory call builds new objects around the caller's communicator and the logger from
 * `Get()`, which is held by reference and so must outlive them.
 */
#include "hostwarden/agenterr/agenterr.h"

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/message.h"
#include "keelkit/json/json.h"

namespace hostwarden::agenterr {

agentErrorDalImpl::agentErrorDalImpl(std::shared_ptr<model::CommunicatorService> comm,
                                     keelkit::logger::Log& log)
    : log(log), comm(std::move(comm)) {}

keelkit::Error agentErrorDalImpl::SendError(const keelschema::err::Message& record,
                                            const std::string& persist,
                                            const std::string& forceSend, model::Transaction& tx) {
    const std::string path = conf::Get()->CoreStaticConfig()->AgentErrorAPI;
    // Serialising comes first, so a record that cannot be written returns its error here and
    // nothing is sent.
    auto body = keelkit::json::WriteByteStream(record);
    if (body.err) {
        log.Error(tx.TransactionID, "ErrFailedToProcess", " Serialization error, Error : %v",
                  body.err);
        return body.err;
    }
    auto msg = model::BuildOutbound({.TransactionID = tx.TransactionID,
                                     .BrokerPath = path,
                                     .Body = body.value,
                                     .Persist = persist,
                                     .ForceSend = forceSend});
    // This path is fixed, while the broker path above follows the configuration, so the two differ
    // once AgentErrorAPI is changed.
    msg.Headers.SetKeyValue(model::header::kPluginPath, "/agentError");
    msg.Headers.SetKeyValue(model::header::kPlatformMessage, "true");
    log.Debug(tx.TransactionID, "Error response: To be sent :- %v",
              model::HeadersText(msg.Headers));
    if (!comm) return keelkit::exception::New("no message service");
    auto res = comm->SendMessage(msg);
    // The order matters: `res.value` is tested before it is dereferenced, as a reply may be null.
    // The match on "false" is exact, so any other text skips the status check: a 400 gives an
    // error with "false" and nullptr with "true".
    if (!res.err && persist == "false" && res.value &&
        model::SuccessStatuses.count(res.value->StatusCode) == 0) {
        return keelkit::Errorf("Failed to send error message. Status %d", res.value->StatusCode);
    }
    return nullptr;
}

agentErrorServiceImpl::agentErrorServiceImpl(std::shared_ptr<model::AgentErrorDal> dal,
                                             keelkit::logger::Log& log)
    : dal(std::move(dal)), log(log) {}

keelkit::Error agentErrorServiceImpl::HandleError(const keelschema::err::Message& record,
                                                  const std::string& persist,
                                                  const std::string& forceSend,
                                                  model::Transaction& tx) {
    return dal->SendError(record, persist, forceSend, tx);
}

std::shared_ptr<model::AgentErrorService> GetAgentErrorService(
    std::shared_ptr<model::CommunicatorService> comm) {
    return std::make_shared<agentErrorServiceImpl>(GetAgentErrorDal(std::move(comm)),
                                                   keelkit::logger::Get());
}

std::shared_ptr<model::AgentErrorDal> GetAgentErrorDal(
    std::shared_ptr<model::CommunicatorService> comm) {
    return std::make_shared<agentErrorDalImpl>(std::move(comm), keelkit::logger::Get());
}

}  // namespace hostwarden::agenterr
