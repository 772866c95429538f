/*
 * Sends the agent's heartbeat once per interval and acts on the reply. Init repeats initialize,
 * which paces the cycles; each cycle runs start, then send, which builds a message with
 * createResponse and hands it to the transport. A success resets counters and lets processMessage
 * choose by status: mailbox message, new registration or uninstallation. A failure goes to
 * onFailure, whose counters decide when send turns to HTTPS and when an error record is reported.
 * Secure and persist flags live in hbState and must be set before the message is built, because
 * its headers copy them.
 */
#include "hostwarden/heartbeat/heartbeat.h"

#include <exception>
#include <utility>

#include "hostwarden/heartbeat/reply.h"
#include "hostwarden/model/mailbox.h"
#include "hostwarden/model/message.h"
#include "hostwarden/model/plugins.h"
#include "hostwarden/model/registration.h"
#include "hostwarden/model/transport.h"
#include "keelkit/json/json.h"
#include "keelkit/platform/sleeper.h"
#include "keelkit/runtime/util/format.h"

namespace hostwarden::heartbeat {

namespace {

using keelkit::Error;
using keelkit::utils::Time;
namespace kx = keelkit::exception;

constexpr const char* kErrAgentHearbeat = "ErrAgentHearbeat";
constexpr const char* kErrGenerateTransactionID = "ErrGenerateTransactionID";
constexpr const char* kErrFailedToProcess = "ErrFailedToProcess";
constexpr const char* kDefaultBrokerPath = "/heartbeat";

// A failure is logged and the cycle goes on with whatever value came back: a heartbeat is not
// dropped for want of an ID.
std::string NewID(keelkit::logger::Log& log, const std::string& logTransactionID) {
    auto id = model::NewTransactionID();
    if (id.err) {
        log.Error(logTransactionID, kErrGenerateTransactionID,
                  "Error while Generating Transaction ID Error := %v", id.err);
    }
    return id.value;
}

// The heartbeat period; a setting below one second would spin the loop, so
// it falls back to the built-in ten seconds.
std::chrono::seconds Interval(const conf::HeartbeatSettings& hb) {
    return std::chrono::seconds(hb.IntervalInSeconds >= 1 ? hb.IntervalInSeconds : 10);
}

// With divisor 3, the values 3 and 6 match and 4 does not. A value of 0 would match each positive
// divisor, which is why it matters that the counters below are put back to 1 and not to 0.
bool IsMultiple(std::int64_t value, std::int64_t divisor) {
    // -1 means "every time"; 0 (left to us) means "never": it cannot divide.
    if (divisor == -1) return true;
    return divisor > 0 && value % divisor == 0;
}

// Sets one of the three counts, success first, so they add up to the single attempt. The result of
// the offer is ignored: a lost health record must not hold up the heartbeat.
void OfferOutcome(bool success, bool networkFailure) {
    model::HealthRecord record;
    record.TimestampUTC = Time::Now();
    record.TotalAttempts = 1;
    if (success) {
        record.Success = 1;
    } else if (networkFailure) {
        record.NetworkFailure = 1;
    } else {
        record.OtherFailure = 1;
    }
    model::OfferHealth(record);
}

}  // namespace

// What the attempts of one cycle left behind. Reply, status and body belong together, while
// sendErr is from the last attempt made: when the first attempt gives a reply and the second none,
// the old reply stands beside the new error.
struct ServiceImpl::Outcome {
    model::HTTPResponse reply;  // of the last attempt that gave one
    // Stays 0 when no attempt gave a reply, so look at `reply` before using it as a status.
    int status = 0;
    std::string body;
    Error readErr;
    Error sendErr;
};

// Adds the header complaint only when there is a reply that is not JSON: a send error "timeout"
// becomes "timeout : " plus the code. Otherwise sendErr passes through, even when it is empty, so
// a failed cycle can end without an error text.
Error invalidHeaderError(const Error& sendErr, const keelkit::http::Response* reply) {
    if (!reply || IsJSONReply(reply->Header)) return sendErr;
    if (!sendErr) return kx::New(kErrInvalidHeader);
    return kx::New(sendErr.Text() + " : " + kErrInvalidHeader);
}

// The three services from the factory may be null and are checked where they are used. `state` is
// used without a check and must not be null.
ServiceImpl::ServiceImpl(model::Factory& f, HeartbeatHost h,
                         std::shared_ptr<model::HeartbeatStateManager> state)
    : log(keelkit::logger::Get()),
      factory(f),
      communicatorService(f.GetCommunicatorService(f)),
      host(std::move(h)),
      registrationService(f.GetRegistrationService(f)),
      messageService(f.GetMessageSrv(f)),
      hbState(std::move(state)) {}

// The reset thread uses this object, and destroying a std::thread that is still joinable ends the
// process.
ServiceImpl::~ServiceImpl() { joinScheduleReset(); }

ServiceImpl::Counters ServiceImpl::GetCounters() const {
    return {counter, failCounter, httpFailCounter};
}

// loop_ is set only while Init runs. A cycle started through RunCycle alone sleeps without a loop.
// False means the wait was cut short, and the caller gives up its remaining attempts.
bool ServiceImpl::pause(std::chrono::milliseconds d) {
    return loop_ ? loop_->Sleep(d) : keelkit::platform::Sleep(d);
}

// Keeps the heartbeat alive: when initialize returns although no stop was asked for, after an
// error or a caught crash, it is logged and started again after a wait.
void ServiceImpl::Init(model::Loop& loop) {
    loop_ = &loop;
    while (!loop.Stopping()) {
        const std::string id = NewID(log, "NoTransactionID");
        Error err = initialize(loop, id);
        // A stop also makes initialize return, and that is no failure to log.
        if (loop.Stopping()) break;
        log.Error(id, kErrAgentHearbeat,
                  "Agent hearbeat initialization failed. Retry in 20 Second; Error :: %v", err);
        if (!loop.Sleep(keelkit::platform::Scaled(kRestartWait))) break;
    }
    // The reset thread is joined before the loop is let go, so none of it runs on after the task
    // has ended.
    joinScheduleReset();
    loop_ = nullptr;
}

Error ServiceImpl::initialize(model::Loop& loop, const std::string& transactionID) {
    log.Info(transactionID, "Starting Agent Heartbeat Initialization");
    try {
        while (!loop.Stopping()) {
            // Two clocks on purpose: the wall clock measures the gap between cycles for
            // checkStalled, the steady clock paces them, so that setting the system time cannot
            // stretch or shorten the wait.
            const Time startWall = Time::Now();
            const auto startSteady = std::chrono::steady_clock::now();
            auto st = conf::Get()->CoreStaticConfig();
            if (st) checkStalled(*st, transactionID, startWall);
            // start gives an error only when the configuration is missing. A failed send is logged
            // there, and the loop goes on.
            if (Error err = start()) return err;
            previousStart_ = startWall;
            const auto took = std::chrono::steady_clock::now() - startSteady;
            const auto interval =
                st ? Interval(st->Heartbeat) : Interval(conf::HeartbeatSettings{});
            // Only the rest of the interval is slept: with 10 seconds, a cycle that took 3 waits
            // 7, and one that took 12 is followed by the next at once.
            if (took < interval &&
                !loop.Sleep(
                    std::chrono::duration_cast<std::chrono::milliseconds>(interval - took))) {
                break;
            }
        }
    } catch (...) {
        const std::string failure = model::CrashText(std::current_exception());
        std::string trace;
        keelkit::util::Verb all;
        all.plus = true;
        kx::Stack::Capture().Format(trace, all);
        log.Error(transactionID, kErrAgentHearbeat,
                  "Init Heartbeat failed with : %v error and trace is : %s", failure, trace);
    }
    // Reached after a stop and after a crash alike; Init tells them apart by asking the loop.
    return nullptr;
}

// Looks for a gap between the starts of two cycles, such as after the machine was suspended, and
// then resets the schedules. The first cycle has no earlier start and is never judged. With a
// limit of 30 minutes, a gap of exactly 30 passes and a longer one triggers the reset.
void ServiceImpl::checkStalled(const conf::CoreStaticConfig& st, const std::string& transactionID,
                               Time now) {
    if (!st.ScheduleResetCheck || !previousStart_) return;
    const auto elapsed = now.Sub(*previousStart_);
    if (elapsed <= std::chrono::minutes(st.ScheduleResetCheckIntervalMinutes)) return;
    log.Warn(transactionID, "No Heartbeats sent for %v duration",
             keelkit::util::DurationText(elapsed.count()));
    auto config = conf::Get();
    auto schedules = factory.GetService(factory, config, "SCHEDULE");
    if (!schedules) return;
    if (!scheduleResetDone_) return;  // the last reset still runs; one is enough
    // The previous thread has finished its work but is still joinable, and assigning to a joinable
    // std::thread would end the process.
    joinScheduleReset();
    // Cleared before the thread starts. Done afterwards, it could overwrite the true that a quick
    // reset has already set, and no later reset would run.
    scheduleResetDone_ = false;
    // A thread of its own, so a long reset does not delay the heartbeat. The locals are captured
    // by value because this method returns while the thread still runs.
    scheduleReset_ = std::thread([this, schedules, config, transactionID] {
        schedules->ResetSchedules(transactionID, config);
        scheduleResetDone_ = true;
    });
}

void ServiceImpl::joinScheduleReset() {
    if (scheduleReset_.joinable()) scheduleReset_.join();
}

Error ServiceImpl::RunCycle() { return start(); }

Error ServiceImpl::start() {
    model::Transaction tx{NewID(log, "NoTransactionID")};
    auto st = conf::Get()->CoreStaticConfig();
    if (!st) {
        log.Error(tx.TransactionID, kErrAgentHearbeat,
                  "Failed to load configuration during Agent hearbeat initialization");
        return kx::New("Failed to load configuration during Agent hearbeat initialization");
    }
    // A send error stops here: it is logged under the cycle's ID and not returned, as Init would
    // take a returned error for a failed start and wait before the next try.
    if (Error err = send(tx, *st)) {
        log.Error(tx.TransactionID, kErrAgentHearbeat,
                  "Failed to send Agent Heartbeat. Error := %v", err);
    }
    return nullptr;
}

// Builds one heartbeat message from the present counter and flags. Marshalling comes first, so a
// failure there returns before any message is put together.
keelkit::Result<model::IPCResponse> ServiceImpl::createResponse(model::Transaction& tx,
                                                                const conf::HeartbeatSettings& hb) {
    model::Heartbeat beat;
    beat.RegID = conf::Get()->CoreConfig()->EndpointID;
    beat.AgentDateTimeUTC = Time::Now();
    beat.HeartbeatCounter = counter;
    auto body = keelkit::json::Marshal(beat);
    if (body.err) return {model::IPCResponse{}, body.err};

    model::IPCResponse msg = model::BuildOutbound(
        {.TransactionID = tx.TransactionID,
         .BrokerPath = hb.BrokerPath.empty() ? kDefaultBrokerPath : hb.BrokerPath,
         .ForceSend = "true"});
    auto& h = msg.Headers;
    h.SetKeyValue(model::header::kPluginPath, "/heartbeat");
    // Copied from hbState now: a flag changed after this point shows only in the next message.
    h.SetKeyValue(model::header::kHTTPSecure, hbState->GetSecure());
    h.SetKeyValue(model::header::kPlatformHeartbeatPersist, hbState->GetPersist());
    h.SetKeyValue("XQJ-Agent-Uninstallation-Via-Heartbeat",
                  "AgentUninstallationViaHeartbeatEnabled");
    msg.Body = keelkit::protocol::NewBody(std::move(body.value));
    return {std::move(msg), nullptr};
}

Error ServiceImpl::send(model::Transaction& tx, const conf::CoreStaticConfig& st) {
    const conf::HeartbeatSettings& hb = st.Heartbeat;
    // Each cycle starts as plain HTTP and is raised again below when needed.
    hbState->SetSecure(model::kHeartbeatSecureFalse);
    // After a success failCounter is 1. With a fallback counter of 3, two failed cycles bring it
    // to 3 and the next cycle goes by HTTPS. That cycle sets the always-on flag, which no method
    // here clears, so later cycles stay on HTTPS even after successes.
    const bool https =
        hbState->GetAlwaysOnHTTPS() ||
        (hb.SecureHeartbeatEnabled && IsMultiple(failCounter, hb.HTTPSFallbackCounter));
    int attempts = 1;
    if (https) {
        hbState->SetAlwaysOnHTTPS(true);
        hbState->SetSecure(model::kHeartbeatSecureTrue);
        attempts = kHTTPSAttempts;
        // Logged once per object, or each HTTPS cycle would repeat the line.
        if (!loggedHTTPSFallback) {
            loggedHTTPSFallback = true;
            log.Info(tx.TransactionID,
                     "Sending heartbeat on HTTPS after %d failures, total %d HTTP failures",
                     failCounter, httpFailCounter);
        }
    }

    Outcome out;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // Waits a whole interval between attempts. If the wait is cut short, the results of the
        // attempts made so far are judged below.
        if (attempt > 0 && !pause(Interval(hb))) break;
        // A fresh message per attempt: the transport consumes the body it sends.
        auto msg = createResponse(tx, hb);
        if (msg.err) return msg.err;
        if (!communicatorService) {
            out.sendErr = kx::New("no message service in this build");
            continue;
        }
        auto res = communicatorService->SendMessage(msg.value);
        // A reply is kept even when an error comes with it, so its status and headers can be
        // logged and reported.
        if (res.value) {
            out.reply = res.value;
            out.status = res.value->StatusCode;
            // A body over the limit is dropped whole and treated as unreadable, since a cut JSON
            // text could not be parsed.
            if (res.value->Body.size() > kMaxReplyBodyBytes) {
                out.body.clear();
                out.readErr = kx::New("heartbeat reply body larger than " +
                                      std::to_string(kMaxReplyBodyBytes) + " bytes");
            } else {
                out.body = res.value->Body;
                // Clears the read error of an earlier attempt, because this reply replaced it.
                out.readErr = nullptr;
            }
        }
        out.sendErr = res.err;
        // Only send errors are tried again. A reply with a bad status ends the attempts and is
        // judged below.
        if (!res.err) break;
    }

    // Tested before the status, so a reply whose body could not be taken is never acted on. It
    // counts as a network failure for the health sum and leaves the failure counters alone.
    if (out.readErr) {
        log.Error(tx.TransactionID, "ErrResponseBody",
                  "Error while reading heartbeat response body, Error %v", out.readErr);
        OfferOutcome(false, true);
        return out.readErr;
    }
    const bool success =
        !out.sendErr && out.reply && IsHeartbeatSuccess(out.status, out.reply->Header);
    if (!success) return onFailure(tx, hb, out);

    // The counters change before the reply is handled: the heartbeat did arrive, so an error from
    // processMessage does not turn the cycle into a failed one.
    manageCountersAndFlagsOnSuccess();
    Error err = processMessage(tx, out.status, out.body);
    OfferOutcome(true, false);
    return err;
}

Error ServiceImpl::onFailure(model::Transaction& tx, const conf::HeartbeatSettings& hb,
                             const Outcome& out) {
    Error cycleErr = invalidHeaderError(out.sendErr, out.reply.get());
    logHeartbeatResponseError(tx.TransactionID, out, cycleErr);
    ++failCounter;
    ++httpFailCounter;
    // The next heartbeat carries this mark in its header; the first success sets it back to
    // "false".
    hbState->SetPersist("true");
    OfferOutcome(false, false);
    // With HTTPFailCounter 5 and the count put back to 1, four more failures reach 5 and send the
    // next report. A setting of -1 reports each failure, 0 none.
    if (IsMultiple(httpFailCounter, hb.HTTPFailCounter)) {
        log.Error(
            tx.TransactionID, kErrAgentHearbeat,
            "Agent failed to send Heartbeat. Response %+v and Error := %v. Sending error on HTTPS",
            out.status, cycleErr);
        if (Error err = processFailure(tx, out, cycleErr)) {
            log.Error(tx.TransactionID, kErrAgentHearbeat,
                      "Unable to send heartbeat on HTTPS : Error : %v", err);
        }
        // Put back even when the report failed, so a server that cannot be reached is not sent a
        // report on each following cycle.
        httpFailCounter = 1;
    }
    return cycleErr;
}

void ServiceImpl::logHeartbeatResponseError(const std::string& transactionID, const Outcome& out,
                                            const Error& err) {
    std::string reply = "<nil>";
    if (out.reply) {
        reply = keelkit::util::Sprintf("&{Status:%s StatusCode:%d Header:%v}", out.reply->Status,
                                       out.reply->StatusCode, out.reply->Header);
    }
    const std::string body = out.body.empty() ? "nilBody" : out.body;
    constexpr const char* kLine =
        "Heartbeat response : %+v, response body content : [%s] and Error : %v, Agent failed to "
        "send Heartbeat";
    // A plain HTTP failure still has the HTTPS fallback ahead of it and is logged for debugging
    // only; a failure on HTTPS is an error.
    if (hbState->GetSecure() == model::kHeartbeatSecureFalse) {
        log.Debug(transactionID, kLine, reply, body, err);
    } else {
        log.Error(transactionID, kErrAgentHearbeat, kLine, reply, body, err);
    }
}

Error ServiceImpl::processFailure(model::Transaction& tx, const Outcome& out,
                                  const Error& cycleErr) {
    keelschema::err::Message record;
    record.EndpointID = conf::Get()->CoreConfig()->EndpointID;
    record.TimestampUTC = Time::Now();
    record.Source = "hostwarden";
    record.Type = "Agent Offline";
    // Without a reply the status is 0, which is no code to report, so the field stays as it was.
    if (out.reply) record.ErrorCode = std::to_string(out.status);
    if (cycleErr) record.ErrorTrace = cycleErr.Text();
    // Read before onFailure puts the count back to 1, so the record shows the value that triggered
    // it.
    record.Metadata["FailedCounter"] = {std::to_string(httpFailCounter)};
    record.Metadata["HeartbeatCounter"] = {std::to_string(counter)};
    if (!host.AgentError) return kx::New("no agent-error service in this build");
    // A separate transaction with the same ID: log lines can be matched, while the report cannot
    // change the heartbeat's own transaction.
    model::Transaction reportTx{tx.TransactionID};
    return host.AgentError(record, "false", "true", reportTx);
}

// At the maximum the counter goes on with 1, not 0. failCounter returns to 1 as well, but
// httpFailCounter is left alone: failures add up over successes until a report is due.
void ServiceImpl::manageCountersAndFlagsOnSuccess() {
    if (counter >= kMaxHeartbeatCounter) counter = 0;
    ++counter;
    hbState->SetPersist("false");
    failCounter = 1;
}

Error ServiceImpl::processMessage(model::Transaction& tx, int status, const std::string& body) {
    // Holds for each status, so a bare 410 or 412 without a body starts neither an uninstallation
    // nor a registration.
    if (body.empty()) return nullptr;
    switch (status) {
        case 200: {
            if (!messageService) return nullptr;
            Error err = messageService->ProcessMessage(tx.TransactionID, body);
            if (err) {
                log.Error(tx.TransactionID, kErrFailedToProcess,
                          "Error while processing mailbox message, response body content - [%s], "
                          "Error %v",
                          body, err);
            }
            return err;
        }
        case 412:
            return processPreconditionFailedMessage(tx, body);
        case 410:
            return processUninstallationViaHeartbeat(tx, body);
        default:
            return nullptr;
    }
}

Error ServiceImpl::processPreconditionFailedMessage(model::Transaction& tx,
                                                    const std::string& body) {
    // Other reasons for a 412 are passed over without an error; only a missing mapping leads to a
    // new registration.
    if (!IsMappingNotFound(body)) return nullptr;
    log.Info(tx.TransactionID, "Regsitrating Agent Again as Mappping Does not exist");
    // Changed in place under the configuration lock: a save that lands while
    // this runs (a key renewal, a device registration) is kept.
    std::string savedHash;
    // Reading and clearing the hash is one locked change, so no other save can slip in between and
    // be lost. The copy is needed to undo the clearing if the registration fails.
    conf::ChangeCoreConfigInMemory([&](conf::CoreConfig& c) {
        savedHash = c.RegistrationHash;
        c.RegistrationHash.clear();
    });

    Error err = registrationService
                    ? registrationService->InitRegistration(tx, false, true, nullptr).err
                    : kx::New("no registration service in this build");
    if (err) {
        log.Error(tx.TransactionID, "ErrRegistrationFailed", "Regsitration failed due to Error: %v",
                  err);
        // Unless a registration in between stored a hash of its own.
        conf::ChangeCoreConfigInMemory([&](conf::CoreConfig& c) {
            if (c.RegistrationHash.empty()) c.RegistrationHash = savedHash;
        });
    }
    return err;
}

// Removes the agent only after several gates: the 410 body must parse and carry the expected error
// code, the confirmation string must be usable, and a second request must return 200 with the
// confirmed status. A failure at any gate leaves the agent installed.
Error ServiceImpl::processUninstallationViaHeartbeat(model::Transaction& tx,
                                                     const std::string& body) {
    const std::string endpointID = conf::Get()->CoreConfig()->EndpointID;
    auto reply = ReadUninstallReply(body);
    if (reply.err) {
        log.Error(tx.TransactionID, kErrFailedToProcess,
                  "EndpointID: %s, Error while parsing KVARD response, response body content - "
                  "[%s], Error %v",
                  endpointID, body, reply.err);
        return reply.err;
    }
    if (reply.value.ErrorCode != kErrAgentUninstalledOnDC) {
        log.Error(tx.TransactionID, kErrFailedToProcess,
                  "EndpointID: %s , KVARD returned error code %s, response body content - [%s]",
                  endpointID, reply.value.ErrorCode, body);
        return kx::Errorf("KVARD returned error code %s", reply.value.ErrorCode);
    }
    std::string confirmation = reply.value.UninstallConfirmationString;
    // The reply may leave the string out; a random ID then takes its place in the path. Both kinds
    // go through the check below.
    if (confirmation.empty()) {
        auto id = model::NewRandomTransactionID();
        if (id.err) return id.err;
        confirmation = id.value;
    }
    if (!IsSafeConfirmationString(confirmation)) {
        // It becomes a path segment of the confirming request: a string that
        // could reach another path or carry a query is never sent.
        log.Error(tx.TransactionID, kErrFailedToProcess,
                  "EndpointID: %s , KVARD returned an unusable confirmation string, response body "
                  "content - [%s]",
                  endpointID, body);
        return kx::New("KVARD returned an unusable confirmation string");
    }
    log.Info(tx.TransactionID,
             "KVARD returned 410, Agent will be uninstalled, calling GET API to confirm "
             "Uninstallation for endpointid %s",
             endpointID);
    auto confirmed =
        processConfirmGETRequest(tx, kConfirmUninstallationPath + confirmation, endpointID);
    if (confirmed && confirmed->StatusCode == 200) {
        // The same size limit as for heartbeat replies, tested before the body is parsed or
        // logged.
        if (confirmed->Body.size() > kMaxReplyBodyBytes) {
            return kx::New("confirmation reply body larger than " +
                           std::to_string(kMaxReplyBodyBytes) + " bytes");
        }
        auto status = ReadConfirmation(confirmed->Body);
        if (status.err) {
            log.Error(tx.TransactionID, kErrFailedToProcess,
                      "EndponitID %s , Error while parsing KVARD response, response body content - "
                      "[%s], Error %v",
                      endpointID, confirmed->Body, status.err);
            return status.err;
        }
        if (status.value.Status == kUninstallationConfirmed) {
            log.Info(
                tx.TransactionID,
                "Agent Uninstall confirmed by KVARD, Agent will be uninstalled  for endopint %s",
                endpointID);
            model::Transaction removal{tx.TransactionID};
            log.Info(tx.TransactionID, "Agent Uninstallation initiated by Heartbeat Response");
            if (!host.RemoveAgent) return kx::New("no removal service in this build");
            return host.RemoveAgent(removal, model::RemoveAgentSourceHeartbeatResponse);
        }
    }
    // Reached when the request failed, when its status was not 200 and when the answer did not
    // confirm: in doubt the agent stays, and the cycle counts this as no error.
    log.Info(tx.TransactionID,
             "KVARD Confirmed that Agent is not Uninstalled on DC hence not triggering Agent "
             "uninstallation for endpoint %s",
             endpointID);
    return nullptr;
}

// Sends the confirming request and gives the reply whatever its status, which the caller judges.
// Null stands for no answer, be it a missing service or a send error that was logged here. The
// path must already hold a checked confirmation string.
model::HTTPResponse ServiceImpl::processConfirmGETRequest(model::Transaction& tx,
                                                          const std::string& brokerPath,
                                                          const std::string& endpointID) {
    model::IPCResponse msg =
        model::BuildOutbound({.TransactionID = tx.TransactionID, .BrokerPath = brokerPath});
    auto& h = msg.Headers;
    // Set to HTTPS outright, whatever hbState says, because the answer decides whether the agent
    // is removed.
    h.SetKeyValue(model::header::kHTTPSecure, "true");
    h.SetKeyValue("XQJ-Agent-Uninstallation-Confirmation-Source", "Hostwarden");
    if (!communicatorService) return nullptr;
    auto res = communicatorService->WebPostMailboxMessageData(msg, "GET");
    if (res.err) {
        log.Error(tx.TransactionID, kErrAgentHearbeat,
                  "Error while sending GET request to KVARD for endpoint %s: error: %v", endpointID,
                  res.err);
        return nullptr;
    }
    return res.value;
}

}  // namespace hostwarden::heartbeat
