/*
 * Posts a failure record to the cloud and keeps reporting problems away from the caller.
 * ReportToDataCenter picks the transaction id and the addresses, then calls send, which has
 * serializeMessage build the JSON body before it makes the request. The lower two functions return
 * errors; ReportToDataCenter turns them into log lines.
 */
#include "tovrel/clients/reporterror/reporterror.h"

#include <exception>
#include <memory>

#include "keelkit/exception/exception.h"
#include "keelkit/utils/time.h"
#include "keelkit/webClient/webClient.h"
#include "keelschema/resourceModel/agent/err/err.h"
#include "tovrel/clients/token/token.h"
#include "tovrel/communication/communication.h"
#include "tovrel/util/log.h"

namespace tovrel::clients::reporterror {

using keelkit::Error;
using keelkit::Errorf;

std::function<const keelkit::json::SerializerJSON&()> serializer =
    []() -> const keelkit::json::SerializerJSON& {
    // Built on the first call and kept until the program ends, so the factory outlives each
    // returned reference. A replacement must likewise return a reference to something that lives
    // on.
    static const keelkit::json::FactoryJSONImpl factory;
    return factory.GetSerializerJSON();
};

// The transaction id is not part of the record; send passes it to the request instead. An empty
// failure leaves ErrorTrace at its default.
keelkit::Result<std::string> serializeMessage(std::string_view reporterName,
                                              std::string_view legacyID,
                                              std::string_view /*transactionID*/,
                                              const Error& failure) {
    keelschema::err::Message message;
    message.EndpointID = std::string(legacyID);
    message.TimestampUTC = keelkit::utils::Time::Now();
    message.Source = keelschema::err::AgentFailureSource::Reporting;
    message.Type = keelschema::err::AgentFailureType::Reporting;
    message.SubType = std::string(reporterName) + " Reporting";
    if (failure) message.ErrorTrace = failure.Text();
    return serializer().WriteByteStream(message);
}

Error send(std::string_view reporterName, std::string_view transactionID, std::string_view legacyID,
           std::string_view baseURL, const model::ProxySetting* proxy, const Error& failure,
           std::string_view errorPath) {
    auto body = serializeMessage(reporterName, legacyID, transactionID, failure);
    if (body.err) {
        util::Logf("serializeMessageFailed : %v Unable to serialize Message", body.err);
        return body.err;
    }
    // Only the id is escaped: base B, id "a/b" and path "agentError" give "B/a%2Fb/agentError".
    // The base and error path go in as they are, so slashes in them keep their meaning.
    std::string url =
        keelkit::util::Sprintf("%s/%s/%s", baseURL, token::PathSegment(legacyID), errorPath);
    util::Logf("Request: %s => %s", "POST", url);
    // A null proxy becomes a default ProxySetting, as the executor takes a value.
    communication::communication executor(
        proxy != nullptr ? *proxy : model::ProxySetting{},
        std::make_shared<keelkit::webClient::ClientFactoryImpl>());
    auto res = executor.CreateAndExecuteRequest("POST", url, transactionID, nullptr, body.value);
    // An error together with a response means the server did answer, so its status and headers are
    // reported. Without a response, the error itself is all there is to tell.
    if (res.err && res.value) {
        return Errorf("Response: %s => %s. Status %s, Headers: %+v ", "POST", url,
                      res.value->Status, res.value->Header);
    }
    if (res.err) return Errorf("Response: %s => %s failed. Error %v", "POST", url, res.err);
    return nullptr;
}

void ReportToDataCenter(std::string_view legacyID, const model::Config& cfg,
                        const model::ProxySetting* proxy, const Error& failure) {
    try {
        std::string txn = communication::TransactionID();
        // An empty setting selects the default, for the base and the error path independently.
        std::string base =
            cfg.AgentMSURL.empty() ? std::string(model::kDefaultAgentMSURL) : cfg.AgentMSURL;
        std::string errorPath = cfg.AgentMSErrorURL.empty()
                                    ? std::string(model::kDefaultAgentMSErrorURL)
                                    : cfg.AgentMSErrorURL;
        // The error stops here: the function returns nothing, so a caller cannot learn that the
        // report was lost.
        if (auto err = send(kReporterName, txn, legacyID, base, proxy, failure, errorPath)) {
            util::Logf("Error while reporting status to KVARD Err : %v", err);
        }
    } catch (const std::exception& e) {
        auto stack = keelkit::exception::Stack::Capture();
        util::Logf("ReportToDataCenterRecovered :  error %v, trace : %s", std::string(e.what()),
                   keelkit::util::Sprintf("%+v", stack));
    }
}

}  // namespace tovrel::clients::reporterror
