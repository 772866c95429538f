#include "hostwarden/coreerr/coreerr.h"

#include <ctime>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/message.h"
#include "keelkit/json/json.h"
#include "keelkit/utils/time.h"

namespace hostwarden::coreerr {

namespace {

// The current time in the host's zone, rounded to the nearest second.
keelkit::utils::Time LocalNowRounded() {
    auto now = keelkit::utils::Time::Now();
    std::time_t secs = static_cast<std::time_t>(now.UnixSeconds());
    std::tm local{};
    ::localtime_r(&secs, &local);
    const std::int64_t rounded = now.UnixSeconds() + (now.Nanosecond() >= 500000000 ? 1 : 0);
    return keelkit::utils::Time::Unix(rounded).In(static_cast<int>(local.tm_gmtoff));
}

}  // namespace

keelschema::agent::ErrorMessage NewRecord(const std::string& module, const std::string& errorCode,
                                          const keelkit::Error& err) {
    keelschema::agent::ErrorMessage r;
    r.Name = "hostwarden";
    r.Type = "errors";
    r.Version = "2.0";
    r.TimestampUTC = LocalNowRounded();
    r.Path = module.empty() ? "hostwarden" : module;
    r.ErrorTrace = err ? err.Text() : std::string();
    r.ErrorCode = errorCode;
    return r;
}

errorMessageServiceImpl::errorMessageServiceImpl(model::Factory& factory, keelkit::logger::Log& log)
    : factory(&factory), log(log) {}

void errorMessageServiceImpl::HandleError(const std::string& module, const std::string& errorCode,
                                          const keelkit::Error& err, model::Transaction& tx) {
    auto dal = factory->GetErrorMessageDal(*factory);
    keelkit::Error sent = dal ? dal->SendError(NewRecord(module, errorCode, err), tx)
                              : keelkit::exception::New("no error-record sender");
    if (sent) {
        log.Error(tx.TransactionID, errorCode,
                  "Error while Sending %s Error record to Data center !!!, Error- %v", errorCode,
                  sent);
    }
}

errorMessageDalImpl::errorMessageDalImpl(model::Factory& factory, keelkit::logger::Log& log)
    : factory(&factory), log(log) {}

keelkit::Error errorMessageDalImpl::SendError(const keelschema::agent::ErrorMessage& record,
                                              model::Transaction& tx) {
    auto body = keelkit::json::WriteByteStream(record);
    if (body.err) {
        log.Error(tx.TransactionID, "ErrFailedToProcess", "Serilization failed, Error : %v",
                  body.err);
        return body.err;
    }
    auto msg =
        model::BuildOutbound({.TransactionID = tx.TransactionID,
                              .BrokerPath = conf::Get()->CoreStaticConfig()->ErrorMessageBrokerPath,
                              .Body = body.value});
    log.Debug(tx.TransactionID, "Error response: To be sent :- %v",
              model::HeadersText(msg.Headers));
    auto comm = factory->GetCommunicatorService(*factory);
    if (!comm) return keelkit::exception::New("no message service");
    auto res = comm->SendMessage(msg);
    if (res.err) {
        log.Error(tx.TransactionID, "ErrResponseAgentService",
                  "Response error to agent service, Error :- %v", res.err);
    }
    // A reply with a body counts as delivered: its body is in memory, so
    // closing it cannot fail.
    if (res.value) return nullptr;
    return res.err;
}

std::shared_ptr<model::ErrorMessageService> ErrorMessageServiceFactoryImpl::GetErrorMessageService(
    model::Factory& f) const {
    return std::make_shared<errorMessageServiceImpl>(f, keelkit::logger::Get());
}

std::shared_ptr<model::ErrorMessageDal> ErrorMessageDalFactoryImpl::GetErrorMessageDal(
    model::Factory& f) const {
    return std::make_shared<errorMessageDalImpl>(f, keelkit::logger::Get());
}

}  // namespace hostwarden::coreerr
