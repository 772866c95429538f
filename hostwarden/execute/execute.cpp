/*
 * Turns an exception that leaves a task's work into an error text, a report to the cloud and a
 * call to the task's handler. WithRecover builds the error while the exception is still current,
 * starts a detached thread for the report, and then goes on with logging and the handler on the
 * calling task. The thread enters through ReportToDataCenter, which contains whatever Report
 * throws. Report reads the configuration at that moment, serializes the record and posts it once.
 */
#include "hostwarden/execute/execute.h"

#include <exception>
#include <thread>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/transport.h"
#include "keelkit/exception/exception.h"
#include "keelkit/json/json.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelkit/utils/time.h"

namespace hostwarden::execute {

namespace {

constexpr const char* kNoTransaction = "NotExist";

std::string StackText() {
    return keelkit::util::Sprintf("%+v", keelkit::exception::Stack::Capture(2));
}

// The sub-type joins the task name and a fixed word, as in "HeartbeatLoop Crashed". The trace is a
// separate argument so that Report can build the same record again without it.
keelschema::err::Message CrashRecord(const std::string& name, const std::string& endpointID,
                                     const std::string& transactionID, const std::string& trace) {
    keelschema::err::Message m;
    m.EndpointID = endpointID;
    m.TimestampUTC = keelkit::utils::Time::Now();
    m.Source = keelschema::err::AgentFailureSource::Recovery;
    m.Type = keelschema::err::AgentFailureType::Recovery;
    m.SubType = keelkit::util::Sprintf("%s %s", name, "Crashed");
    m.ErrorCode = "Panic-Handled";
    m.ErrorTrace = trace;
    m.TransactionID = transactionID;
    return m;
}

keelkit::Result<std::string> Serialize(const keelschema::err::Message& m) {
    return keelkit::json::WriteByteStream(m);
}

// Blocks until the transport answers and may throw, so it is reached only through
// ReportToDataCenter.
void Report(const model::CommunicationMaker& maker, const std::string& name,
            const std::string& transactionID, const keelkit::Error& err) {
    auto& log = keelkit::logger::Get();
    // The address and the endpoint id are taken from one snapshot, so both come from the same
    // state of the configuration.
    auto cfg = conf::Get()->Snapshot();
    std::string base = cfg.Core->AgentServiceURL;
    if (base.empty()) base = conf::kDefaultAgentServiceURL;
    std::string endpointID = cfg.Core->EndpointID;
    if (endpointID.empty()) endpointID = model::LegacyRegID.Get();
    log.Info(transactionID, "Reporting : Sending crash message to %s for endpoint %s", base,
             endpointID);

    auto body = Serialize(CrashRecord(name, endpointID, transactionID, err.Text()));
    if (body.err) {
        log.Error(transactionID, "ErrFailedToProcess",
                  "ReportingFailed : %v Serilization of error message", body.err);
        // The second attempt drops the trace, the field that carries free text from the crash; the
        // record still names the task, the endpoint and the transaction.
        body = Serialize(CrashRecord(name, endpointID, transactionID, ""));
        if (body.err) {
            log.Error(transactionID, "ErrFailedToProcess",
                      "serializeMessageFailed : %v Unable to serialize Message", body.err);
            return;
        }
    }
    const std::string url = base + "/" + endpointID + "/agentError";
    log.Error(transactionID, "NilRequest", "Request: %s => %s", "POST", url);
    // Calling an empty std::function would throw std::bad_function_call, so this case is logged
    // and ended here.
    if (!maker) {
        log.Error(transactionID, "ErrFailedToProcess", "Response: %s => %s failed. Error %v",
                  "POST", url, "no transport to report with");
        return;
    }
    auto res = maker()->CreateAndExecuteRequest("POST", url, transactionID, body.value, {});
    if (res.err) {
        // An error together with a response means the cloud answered but the request did not
        // succeed, so status and headers are worth logging. Without a response there is only the
        // error itself.
        if (res.value) {
            log.Error(transactionID, "ErrFailedToProcess",
                      "Response: %s => %s. Status %s, Headers: %+v ", "POST", url,
                      res.value->Status,
                      model::HeadersText(keelkit::protocol::Headers(
                          res.value->Header.Fields().begin(), res.value->Header.Fields().end())));
        } else {
            log.Error(transactionID, "ErrFailedToProcess", "Response: %s => %s failed. Error %v",
                      "POST", url, res.err);
        }
    }
}

}  // namespace

// Rethrowing is the way to get at the value's type. With `throw 42` no typed handler matches and
// the text is "unknown panic".
std::string CrashValue(std::exception_ptr crash) {
    try {
        std::rethrow_exception(crash);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        // Building a std::string from a null pointer is undefined, so a thrown null gives an empty
        // text.
        return s ? s : "";
    } catch (...) {
        return "unknown panic";
    }
}

void ReportToDataCenter(const model::CommunicationMaker& transport, const std::string& name,
                        const std::string& transactionID, const keelkit::Error& err) {
    const std::string txn = transactionID.empty() ? kNoTransaction : transactionID;
    // On the detached thread an exception leaving this function would end the process through
    // std::terminate.
    try {
        Report(transport, name, txn, err);
    } catch (...) {
        keelkit::logger::Get().Error(
            txn, "ErrReportToDataCenterRecovered",
            "ReportToDataCenterRecovered : Routine %s, error %v, trace : %s", name,
            CrashValue(std::current_exception()), StackText());
    }
}

void WithRecover(const model::CommunicationMaker& transport, const std::string& name,
                 model::Transaction* tx, const std::function<void()>& work,
                 model::PanicHandler onPanic) {
    // Declared outside the try block so that the text outlives the catch block; the steps that
    // follow run with no exception being handled.
    keelkit::Error crash;
    try {
        work();
        return;
    } catch (...) {
        crash = keelkit::Errorf("%sRecovered:%v Stack Trace :: %s", name,
                                CrashValue(std::current_exception()), StackText());
    }
    // The id is copied because the transaction belongs to the caller and may be gone before the
    // detached thread runs. For the same reason the lambda captures by value.
    const std::string reportTxn = tx ? tx->TransactionID : std::string();
    // Started before the handler is called, since a handler may restart the work on this task and
    // not return for a long time.
    std::thread([transport, name, reportTxn, crash] {
        ReportToDataCenter(transport, name, reportTxn, crash);
    }).detach();

    auto& log = keelkit::logger::Get();
    const std::string txn = tx ? tx->TransactionID : kNoTransaction;
    log.Info(txn, "%s Recovered and Handler called", name);
    if (!onPanic) {
        log.Error(txn, "ErrFailedToProcess", "%v", crash);
        return;
    }
    // A crash in the handler ends here with a log line and starts no second report.
    try {
        onPanic(tx, crash);
    } catch (...) {
        log.Error(txn, "ErrFailedToProcess", "handleRecovered : Routine %s, error %v, trace : %s",
                  name, CrashValue(std::current_exception()), StackText());
    }
}

// The returned function holds its own copy of the transport, so it can outlive the caller's.
model::RecoverFunc Recoverer(model::CommunicationMaker transport) {
    return [transport = std::move(transport)](const std::string& name, model::Transaction* tx,
                                              const std::function<void()>& work,
                                              model::PanicHandler onPanic) {
        WithRecover(transport, name, tx, work, std::move(onPanic));
    };
}

}  // namespace hostwarden::execute
