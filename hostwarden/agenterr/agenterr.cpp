#include "hostwarden/agenterr/agenterr.h"

#include "hostwarden/conf/conf.h"
#include "keelkit/json/json.h"

namespace hostwarden::agenterr {

agentErrorDalImpl::agentErrorDalImpl(std::shared_ptr<model::CommunicatorService> comm,
                                     keelkit::logger::Log& log)
    : log(log), comm(std::move(comm)) {}

keelkit::Error agentErrorDalImpl::SendError(const keelschema::err::Message& record,
                                            const std::string& persist,
                                            const std::string& forceSend, model::Transaction& tx) {
    const std::string path = conf::Get()->CoreStaticConfig()->AgentErrorAPI;
    auto msg = keelkit::protocol::NewResponse();
    msg.TransactionID = tx.TransactionID;
    msg.Headers.SetKeyValue("Content-Type", "text/json");
    msg.Headers.SetKeyValue("Halvern-Plugin-Broker-Path", path);
    msg.Headers.SetKeyValue("X-Request-Id", tx.TransactionID);
    msg.Headers.SetKeyValue("Halvern-Plugin-Path", "/agentError");
    msg.Headers.SetKeyValue("Halvern-Plugin-Persist-Data", persist);
    msg.Headers.SetKeyValue("Halvern-Plugin-Force-Send", forceSend);
    msg.Headers.SetKeyValue("Halvern-Platform-Message", "true");
    auto body = keelkit::json::WriteByteStream(record);
    if (body.err) {
        log.Error(tx.TransactionID, "ErrFailedToProcess", " Serialization error, Error : %v",
                  body.err);
        return body.err;
    }
    msg.Body = keelkit::protocol::NewBody(body.value);
    log.Debug(tx.TransactionID, "Error response: To be sent :- %v",
              model::HeadersText(msg.Headers));
    if (!comm) return keelkit::exception::New("no message service");
    auto res = comm->SendMessage(msg);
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
