/*
 * Polls for a changed legacy registration number and, once one is found, registers the endpoint
 * again, stores the number and asks for one asset plugin run. Both public task bodies hand Watch a
 * wait function and a stop test, so the same loop works with a model::Loop or a plain thread.
 * Watch repeats Round until it returns true, then waits and calls RunAssetPlugin. The number last
 * handled lives in the core configuration as DCRegID, which makes a restart continue from there.
 */
#include "hostwarden/regidwatcher/regidwatcher.h"

#include <algorithm>
#include <cctype>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/frame.h"
#include "hostwarden/model/mailbox.h"
#include "hostwarden/model/registration.h"
#include "keelkit/json/json.h"
#include "keelkit/platform/sleeper.h"
#include "keelkit/plugin/protocol/protocol.h"

namespace hostwarden::regidwatcher {

namespace {

constexpr std::int64_t kDefaultRoundSeconds = 7200;

// The length limit keeps std::stoull from throwing: the largest text of 19 digits,
// 9999999999999999999, still fits 64 unsigned bits. Leading zeros count towards the limit, "30x"
// fails at the x, and "000" passes the digit test but is refused as zero.
bool IsPositiveNumber(const std::string& text) {
    if (text.empty() || text.size() > 19) return false;
    if (!std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
        return false;
    }
    return std::stoull(text) > 0;
}

}  // namespace

keelkit::Result<std::string> AssetTaskInput() {
    auto json = keelkit::json::Marshal(TaskInput{true});
    if (json.err) return json;
    return {keelkit::protocol::Base64Encode(json.value + "\n"), nullptr};
}

keelschema::agent::ScheduleMessage AssetScheduleMessage(const std::string& transactionID,
                                                        const std::string& taskInput) {
    keelschema::agent::ScheduleMessage m;
    m.Name = "Invoke Asset to Update DCRegID with Asset MS";
    m.Type = "SCHEDULE";
    m.Version = "2.0";
    m.TimestampUTC = keelkit::utils::Time::Now();
    m.Path = "/asset/asset";
    m.TransactionID = transactionID;
    m.ScheduleTask.Task = "/schedule/asset/asset";
    m.ScheduleTask.TaskInput = taskInput;
    m.ScheduleTask.ExecuteNow = "true";
    return m;
}

// A null handler makes the constructor ask the factory for its schedule handler. The cast gives
// null when that object is not also an ExecuteHandler, and RunAssetPlugin accounts for null. The
// factory is held by reference, so it must outlive the watcher.
Watcher::Watcher(model::Factory& f, std::shared_ptr<model::ExecuteHandler> handler,
                 conf::SaveFunc saveFunc)
    : factory(f),
      exeHdlr(handler ? std::move(handler)
                      : std::dynamic_pointer_cast<model::ExecuteHandler>(f.GetScheduleHandler(f))),
      save(std::move(saveFunc)),
      log(keelkit::logger::Get()) {}

void Watcher::HandleUpdateDCRegID(model::Loop& loop, const std::string& transactionID) {
    Watch(
        transactionID, [&](std::chrono::milliseconds d) { return loop.Sleep(d); },
        [&] { return loop.Stopping(); });
}

void Watcher::HandleUpdateDCRegID(const std::string& transactionID) {
    keelkit::platform::Sleeper sleeper;
    Watch(
        transactionID, [&](std::chrono::milliseconds d) { return sleeper.Sleep(d); },
        [&] { return sleeper.Interrupted(); });
}

void Watcher::Watch(const std::string& transactionID,
                    const std::function<bool(std::chrono::milliseconds)>& wait,
                    const std::function<bool()>& stopping) {
    log.Debug(transactionID, "Initialize HandleUpdateDCRegID");
    while (!stopping()) {
        if (Round(transactionID)) {
            // Round has stored the number by now, so a stop during this wait ends the watcher
            // without an asset plugin run.
            if (!wait(keelkit::platform::Scaled(kAssetRunWait))) return;
            RunAssetPlugin(transactionID);
            log.Info(transactionID,
                     "HandleUpdateDCRegID updated the registration id; the watcher stops");
            return;
        }
        auto st = conf::Get()->CoreStaticConfig();
        std::int64_t seconds = st ? st->DcRegIdUpdateTimeout : kDefaultRoundSeconds;
        if (seconds < 1) seconds = kDefaultRoundSeconds;
        log.Info(transactionID, "HandleUpdateDCRegID, thread will retry in %v seconds", seconds);
        if (!wait(std::chrono::seconds(seconds))) return;
    }
}

// The steps run from cheap to costly, and each failure returns false before the next one starts.
// The configuration is touched last, so the stored number differs from the legacy one until the
// registration has succeeded.
bool Watcher::Round(const std::string& transactionID) {
    auto dal = factory.GetRegistrationServiceDal(factory);
    if (!dal) return false;
    keelschema::agent::ProvisioningData data;
    // A non-null error means failure here, hence the plain test without a comparison.
    if (dal->FetchRMMData(data, transactionID)) return false;
    const auto& ids = data.EndpointMapping;
    if (!IsPositiveNumber(ids.PartnerID) || !IsPositiveNumber(ids.SiteID) ||
        !IsPositiveNumber(ids.LegacyRegID)) {
        return false;
    }
    const std::string regID = ids.LegacyRegID;
    // The comparison is between texts, not values: "0300" against a stored "300" counts as a
    // change.
    if (regID == conf::Get()->CoreConfig()->DCRegID) return false;

    auto registration = factory.GetRegistrationService(factory);
    if (!registration) return false;
    model::Transaction tx{transactionID};
    if (registration->InitRegistration(tx, true, false, nullptr).err) return false;

    // Only the number changes, under the configuration lock, so a save that
    // lands meanwhile (a new private key, an endpoint id) is kept. Saved
    // before it is published: a failed save keeps the old number in force,
    // so the next round registers again.
    auto init = factory.GetServiceInit();
    // A missing service init is turned into an error, so it takes the same path as a failed save
    // below.
    keelkit::Error err =
        init ? conf::ChangeCoreConfigSaved([&](conf::CoreConfig& c) { c.DCRegID = regID; },
                                           init->GetConfigPath(), save)
             : keelkit::exception::New("no configuration path: service init missing");
    if (err) {
        log.Error(transactionID, "ErrFailedToUpdateRegID",
                  "Failed to update regid %v in hostwarden config", regID);
        return false;
    }
    log.Info(transactionID, "Successfully re-registered after getting new 1.0 regid %v", regID);
    return true;
}

void Watcher::RunAssetPlugin(const std::string& transactionID) {
    auto input = AssetTaskInput();
    if (input.err) {
        log.Error(transactionID, "ErrFailedEncodeToBase64", "Failed to encode data: %v", input.err);
        // An encoding failure does not cancel the run; the message goes out with an empty task
        // input.
        input.value.clear();
    }
    keelkit::Error outcome =
        exeHdlr
            ? exeHdlr->ExecuteNow(AssetScheduleMessage(transactionID, input.value), transactionID)
            : keelkit::exception::New("no schedule handler in this build");
    // Success and failure are both logged here and not passed on, and Watch returns afterwards, so
    // a refused run is not repeated.
    log.Info(transactionID, "HandleUpdateDCRegID invoked asset plugin: %v", outcome);
}

}  // namespace hostwarden::regidwatcher
