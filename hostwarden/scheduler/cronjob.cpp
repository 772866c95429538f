/*
 * Carries one firing of a schedule from the plugin run to a message on the reply queue. Run skips
 * a plugin under installation, Execute brackets the run with the shut-down hooks and absorbs
 * exceptions, and ExecutePlugin builds the request and calls the adapter. HandleResponse then
 * forwards, drops or replaces the outcome, with ErrorConstruct building the replacement. A reply
 * and an error can travel together, so neither one alone tells how the run ended.
 */
#include "hostwarden/scheduler/cronjob.h"

#include <exception>
#include <utility>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/loop.h"
#include "hostwarden/model/message.h"
#include "hostwarden/model/plugins.h"
#include "hostwarden/model/shared.h"
#include "hostwarden/model/transport.h"
#include "keelkit/encoding/base64/base64.h"
#include "keelkit/json/json.h"
#include "keelkit/plugin/protocol/stream.h"
#include "keelkit/utils/time.h"
#include "keelschema/resourceModel/agent/err/err.h"

namespace hostwarden::scheduler {

namespace agent = keelschema::agent;
namespace header = model::header;
using keelkit::Error;

namespace {
constexpr char kProcessID[] = "PROCESSID";
constexpr char kInitiatedBy[] = "Initiated-By";
constexpr char kTimeoutHeader[] = "Plugin-Execution-Timeout";

}  // namespace

// Keeps a reference to the factory, which must outlive the job, but its own copies of the host
// hooks, context and schedule. The copied context still shares the caller's queue.
CronJob::CronJob(model::Factory& f, const SchedulerHost& host, model::ScheduleContext ctx,
                 agent::ScheduleMessage schedule)
    : f_(f),
      host_(host),
      ctx_(std::move(ctx)),
      schedule_(std::move(schedule)),
      log_(keelkit::logger::Get()) {}

// Execute already absorbs what the plugin run throws, so this catch mainly takes failures of the
// response handling. Such a firing is logged and may leave nothing on the queue.
void CronJob::Run() {
    try {
        if (f_.GetSharedValues().CurrentPluginInstall.Is(schedule_.Name)) {
            log_.Info(model::MainTransactionID.Get(), "Bypassing plugin execution for %s",
                      schedule_.Name);
            return;
        }
        auto [reply, err] = Execute();
        HandleResponse(std::move(reply), err);
    } catch (...) {
        log_.Error(model::MainTransactionID.Get(), kErrPluginError,
                   "Plugin : %s Execution failed and recovered with : %v", schedule_.Name,
                   model::CrashText(std::current_exception()));
    }
}

// Done is built only after WaitForMe has returned, so ImDone is not called for a wait that threw.
// Its destructor then runs after a normal return and a caught exception alike, which keeps the two
// calls paired.
std::pair<Reply, Error> CronJob::Execute() {
    if (host_.common.WaitForMe) host_.common.WaitForMe();
    struct Done {
        const SchedulerHost& host;
        ~Done() {
            if (host.common.ImDone) host.common.ImDone();
        }
    } done{host_};
    try {
        return ExecutePlugin();
    } catch (...) {
        log_.Error(model::MainTransactionID.Get(), kErrAgentScheduler,
                   "Failed to Execute Job : %s with Error : %+v, and stack Trace is :  : %s",
                   schedule_.Name, model::CrashText(std::current_exception()), "");
        // Neither reply nor error: HandleResponse takes this as a failure and queues a record
        // coded "Plugin-Failed" without a trace; the exception text goes to the log alone.
        return {std::nullopt, nullptr};
    }
}

// Without credentials in the schedule the context is left as it is. For the current user only the
// flag is set. A full set of name, domain and password is decrypted; an incomplete one still
// attaches a record, with nothing filled in. A failed decryption leaves the context unchanged.
Error CronJob::Credentials(model::PluginContext& pctx) {
    const auto& given = schedule_.ScheduleTask.Credentials;
    if (!given) return nullptr;
    auto record = std::make_shared<agent::Credentials>();
    if (given->UseCurrentUser) {
        record->UseCurrentUser = true;
    } else if (!given->Username.empty() && !given->Domain.empty() && !given->Password.empty()) {
        log_.Info(pctx.TransactionID, "Decrypting User Credentials");
        auto decrypt = [&](const std::string& cipher) -> keelkit::Result<std::string> {
            if (!host_.DecryptCredential) {
                return {"", keelkit::exception::New("ErrNoPrivateKey", nullptr)};
            }
            return host_.DecryptCredential(cipher);
        };
        auto user = decrypt(given->Username);
        auto password = decrypt(given->Password);
        auto domain = decrypt(given->Domain);
        // All three are decrypted before the check, so one message can report each failure. It
        // holds the error texts, not decrypted values. ErrorConstruct looks for the
        // "ErrUserImpersonation" start to choose the record type, so the two must change together.
        if (user.err || password.err || domain.err) {
            Error err = keelkit::Errorf(
                "ErrUserImpersonation: Decryption failed with error Username : %s : Password : %s "
                ": Domain : %s for message ID %s",
                user.err.Text(), password.err.Text(), domain.err.Text(), schedule_.TransactionID);
            log_.Error(pctx.TransactionID, "ErrFailedToProcess", "%v", err);
            return err;
        }
        record->Username = std::move(user.value);
        record->Password = std::move(password.value);
        record->Domain = std::move(domain.value);
    }
    pctx.Credentials = std::move(record);
    return nullptr;
}

std::pair<Reply, Error> CronJob::ExecutePlugin() {
    if (!host_.NewExecutionContext) {
        return {std::nullopt, keelkit::exception::New("PluginNotAvailableForPath", nullptr)};
    }
    auto made = host_.NewExecutionContext(schedule_.Path, ctx_.TransactionID);
    if (made.err) return {std::nullopt, made.err};
    model::PluginContext& pctx = made.value;

    auto cfg = conf::Get();
    auto core = cfg->CoreConfig();
    auto plugins = cfg->AgentPluginConfig();
    std::string proxy;
    // A proxy setting that cannot be marshalled does not stop the run; its header is then empty.
    if (auto text = keelkit::json::Marshal(core->ProxySetting); text.err) {
        log_.Error(pctx.TransactionID, kErrPluginError,
                   "Failed to Marshal Proxy Settings with error : %v ", text.err);
    } else {
        proxy = keelkit::base64::Encode(text.value);
    }

    // Zero means not set, so the first nonzero limit wins: schedule, plugin, configuration, then
    // 600. With 0 in the schedule and 10800 in the plugin the limit is 10800; with 30 in the
    // schedule it is 30.
    std::int64_t timeout = schedule_.ScheduleTask.TimeoutInSeconds;
    if (timeout == 0) timeout = pctx.Plugin.PluginExecutionTimeoutInSeconds;
    if (timeout == 0) timeout = plugins->DefaultPluginExecutionTimeoutInSeconds;
    if (timeout == 0) timeout = kDefaultPluginTimeoutSeconds;
    pctx.DefaultPluginExecutionTimeoutInSeconds = timeout;

    auto& h = pctx.Request.Headers;
    h.SetKeyValue("Halvern-Plugin-Message-Type", "Execute");
    h.SetKeyValue(header::kContentType, "text/plain");
    h.SetKeyValue("Product-Type", model::ProductType.Get());
    h.SetKeyValue("Private-Endpoint", core->EndpointID);
    h.SetKeyValue(kTimeoutHeader, std::to_string(timeout));
    h.SetKeyValue(header::kRequestID, pctx.TransactionID);
    h.SetKeyValue(header::kPlatformRegistrationToken, core->RegistrationToken);
    h.SetKeyValue("Halvern-Platform-Proxy-Setting", proxy);
    h.SetKeyValue("Halvern-Platform-Agent-Service-Url", core->AgentServiceURL);
    h.SetKeyValue(kInitiatedBy, kInitiatedByCron);
    pctx.Request.Body =
        std::make_shared<keelkit::protocol::BytesReader>(schedule_.ScheduleTask.TaskInput);
    pctx.Request.TransactionID = pctx.TransactionID;

    // Comes before the adapter is fetched, so a failed decryption returns without starting the
    // plugin.
    if (Error err = Credentials(pctx); err) return {std::nullopt, err};

    auto adapter = f_.GetPluginAdapter(pctx.Plugin, f_);
    // A null adapter without an error counts as a failure too. The path is marked invalid only
    // when the plugin is active.
    if (adapter.err || !adapter.value) {
        Error err = adapter.err ? adapter.err
                                : keelkit::exception::New("PluginAdapterNotAvailable", nullptr);
        log_.Error(pctx.TransactionID, kErrPluginError,
                   "Failed to GetPluginAdapter for Plugin %s and State %t, Error : %v",
                   schedule_.Path, pctx.Plugin.Active, err);
        if (pctx.Plugin.Active) f_.GetSharedValues().InvalidPluginPaths.Add(schedule_.Path);
        return {std::nullopt, err};
    }
    auto done = adapter.value->Do(pctx);
    // A run that failed before the plugin answered gives neither status
    // headers nor a body.
    Reply reply;
    // An error does not discard what the plugin sent: a timed-out run with the body "partial"
    // returns both. A run without an error gives a reply even when it is empty.
    if (!done.err || done.value.Body || !done.value.Headers.empty()) {
        reply = std::move(done.value);
        reply->TransactionID = pctx.TransactionID;
        reply->Headers.SetKeyValue(header::kRequestID, pctx.TransactionID);
        if (reply->Headers.GetKeyValues(kProcessID).empty()) {
            reply->Headers.SetKeyValue(kProcessID, "");
        }
        reply->Headers.SetKeyValue(header::kPluginPath, schedule_.Path);
    }
    return {std::move(reply), done.err};
}

void CronJob::HandleResponse(Reply reply, const Error& err) {
    if (!err && reply && reply->Status == 200) {
        if (ctx_.Queue) ctx_.Queue->Send(std::make_shared<model::IPCResponse>(std::move(*reply)));
        return;
    }
    if (!err && reply && reply->Status == 204) {
        log_.Debug(reply->TransactionID, "Nothing to respond as getting plugin response : %d",
                   reply->Status);
        return;
    }
    log_.Error(reply ? reply->TransactionID : std::string("pluginResp"), kErrPluginError,
               "Error in getting plugin response Plugin Path: %v error: %v", schedule_.Path, err);
    // Read before ErrorConstruct, which gets the reply by mutable reference and reads its body.
    const bool notFound = reply && reply->Status == 404;
    auto record = ErrorConstruct(reply, err, ctx_.TransactionID);
    if (ctx_.Queue) ctx_.Queue->Send(std::make_shared<model::IPCResponse>(std::move(record)));
    if (notFound) f_.GetSharedValues().InvalidPluginPaths.Add(schedule_.Path);
}

model::IPCResponse CronJob::ErrorConstruct(Reply& reply, const Error& err,
                                           const std::string& transactionID) {
    log_.Debug(transactionID, "Constructing Error for %s !!!", schedule_.Path);
    auto cfg = conf::Get();
    keelschema::err::Message m;
    m.EndpointID = cfg->CoreConfig()->EndpointID;
    m.TimestampUTC = keelkit::utils::Time::Now();
    m.Source = schedule_.Path;
    m.Type = err && err.Text().rfind("ErrUserImpersonation", 0) == 0 ? "Run-As-Script-Failure"
                                                                     : "Agent Plugin Failure";
    // A reply takes precedence over the error: its status, error code header and body fill the
    // record, and the error text is then found only in the log line of HandleResponse.
    if (reply) {
        m.SubType = std::to_string(reply->Status);
        m.ErrorCode = reply->Headers.GetKeyValue(header::kPluginErrorCode);
        m.ErrorTrace = model::ReadBody(*reply);
    } else {
        m.SubType = "Plugin-Failed";
        m.ErrorCode = "Plugin-Failed";
        if (err) m.ErrorTrace = err.Text();
    }
    // The record carries the schedule's own id, while the message around it carries the context's
    // id, which may be empty.
    m.TransactionID = schedule_.TransactionID;

    std::string apiPath = cfg->CoreStaticConfig()->AgentErrorAPI;
    if (apiPath.empty()) apiPath = "/agentError";
    auto body = keelkit::json::WriteByteStream(m);
    // The message still goes out after this, with an empty body.
    if (body.err) log_.Error(transactionID, "ErrFailedToProcess", "Serilization error");
    auto out = model::BuildOutbound({.TransactionID = transactionID,
                                     .BrokerPath = apiPath,
                                     .Body = body.err ? std::string() : body.value,
                                     .Persist = "false",
                                     .ForceSend = "true"});
    out.Headers.SetKeyValue(header::kPluginPath, "/agentError");
    out.Headers.SetKeyValue(header::kPlatformMessage, "true");
    return out;
}

}  // namespace hostwarden::scheduler
