/*
 * Registers this endpoint, or a device a plugin reports, with the cloud and stores the ids that
 * come back. InitRegistration takes the process-wide lock, fills a Run and passes it to
 * initLocked, which gathers data, settles the key pair and decides whether to post. From there
 * send adds the token and posts, evaluate reads the status, and storeResult writes the ids and
 * hash. The same Run travels through all these steps, so each relies on what earlier ones put in
 * it. When an endpoint id changes, storeResult queues a key renewal, which ServeKeyRequests
 * answers by calling InitRegistration again from its own thread.
 */
#include "hostwarden/registration/service.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "hostwarden/model/frame.h"
#include "hostwarden/model/message.h"
#include "hostwarden/model/transport.h"
#include "hostwarden/registration/exchange.h"
#include "hostwarden/registration/hostinfo.h"
#include "hostwarden/registration/reply.h"
#include "keelkit/encoding/sealedhex/sealedhex.h"
#include "keelkit/json/json.h"
#include "keelkit/platform/secrets.h"
#include "keelkit/plugin/protocol/stream.h"

namespace hostwarden::registration {

namespace agent = keelschema::agent;

namespace {

// One registration at a time in the whole process: they share the core
// configuration, model::AgentKey, the key manager's cached key and the
// identity file.
std::mutex& RegistrationLock() {
    // A function-local static is built on first use, and the language makes that first use
    // thread-safe, so callers need no set-up order.
    static std::mutex m;
    return m;
}

// The key pair made for a registration of the agent itself that has not
// succeeded yet (guarded by the registration lock). Every registration that
// asks for new keys uses it until one succeeds, so an agent that cannot reach
// the cloud makes one pair, not one per attempt.
std::optional<model::AgentKeys>& UnannouncedPair() {
    // Empty until keyStep makes a pair; storeResult empties it again once that pair's registration
    // has been stored.
    static std::optional<model::AgentKeys> pair;
    return pair;
}

// Reads the secrets anew on each call and keeps no copy here. A failed load and a missing key both
// come back as the error, with an empty value.
keelkit::Result<std::string> CoreSealingKey() {
    auto secrets = keelkit::platform::LoadSecrets();
    if (secrets.err) return {{}, secrets.err};
    return keelkit::platform::RequireKeyBytes(secrets.value, "CoreSealingKey");
}

// The first value of the first device header that names a device.
std::optional<externalDeviceConfig> FindDevice(const keelkit::protocol::Headers& h) {
    // The order of this list is the priority. A request carrying both a vCenter id and an SNMP id
    // is treated as the vCenter one, and the later header is not looked at.
    for (const char* name :
         {model::header::kEsxiHostID, model::header::kVcenterID, model::header::kSnmpDeviceID}) {
        std::string id = h.GetKeyValue(name);
        if (!id.empty())
            return externalDeviceConfig{name, id, h.GetKeyValue(model::header::kIPAddress)};
    }
    // No device header had a value. The caller turns this into a blank device, so the run still
    // counts as a plugin's.
    return std::nullopt;
}

std::string FirstNonEmpty(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

}  // namespace

// An entry that exists with a blank version is treated like a missing one. The result decides in
// storeResult whether the reply is read as a single id or as an id pair.
std::string RegistrationAPIVersion(const conf::CoreStaticConfig& st) {
    auto it = st.PathDetails.find("registration");
    if (it == st.PathDetails.end() || it->second.Version.empty()) return kAPIVersionV2;
    return it->second.Version;
}

// Seals with the key OpenToken also uses, so a value sealed here opens again only while that key
// in the secrets stays the same.
keelkit::Result<std::string> SealToken(const std::string& token) {
    auto key = CoreSealingKey();
    if (key.err) return {{}, key.err};
    return keelkit::sealedhex::Seal(token, key.value);
}

keelkit::Result<std::string> OpenToken(const std::string& sealedHex) {
    auto key = CoreSealingKey();
    if (key.err) return {{}, key.err};
    return keelkit::sealedhex::Open(sealedHex, key.value);
}

// The working state of one InitRegistration.
struct registrationserviceimpl::Run {
    // A reference to the caller's transaction, so a Run must not outlive the InitRegistration call
    // that made it.
    model::Transaction& tx;
    std::string txn;
    conf::CoreConfig core;  // the record in force when the run began
    // Shared ownership keeps this static configuration alive for the whole run, even if a newer
    // one is put in force meanwhile.
    std::shared_ptr<const conf::CoreStaticConfig> st;
    std::string apiVersion;
    std::string tokenArg;  // never logged
    std::string qrvmFlag;
    std::string configPath;
    bool force = false;
    bool newKeys = false;
    agent::ProvisioningData data;
    // Presence is what counts: empty means the agent registers itself, while a set value, even one
    // with blank fields, means a plugin's request. tokenStep and storeResult choose what to save
    // by it.
    std::optional<externalDeviceConfig> device;
    // Calculated in initLocked and written to the configuration only after a successful
    // registration of the agent itself.
    std::string hash;
    std::string privateKey;  // the key text this run uses; saved with every save
};

// The factory and the log are kept by reference, so both must live longer than the service.
registrationserviceimpl::registrationserviceimpl(model::Factory& d, model::RegistrationHost h,
                                                 keelkit::logger::Log& l)
    : dep(d), log(l), cfg(conf::Get()->CoreConfig()), host(std::move(h)) {
    // Uses the member, since the parameter has already been moved from. A null service is accepted
    // here; keyStep turns it into an error when a run needs keys.
    keymgrSvc = host.KeyPairs ? host.KeyPairs() : nullptr;
    exeHdlr = dep.GetScheduleHandler(dep);
}

keelkit::Error registrationserviceimpl::DeRegistration(model::Transaction& tx) {
    log.Info(tx.TransactionID, "In De Regisration");
    return nullptr;
}

void registrationserviceimpl::HandleUpdateDCRegID(const std::string& transactionID) {
    // The watcher is an optional collaborator, so it is tested before the call and its absence is
    // only logged.
    if (!host.WatchLegacyRegID) {
        log.Error(transactionID, kErrFailedToProcess,
                  "No legacy registration-id watcher is wired into this process");
        return;
    }
    host.WatchLegacyRegID(dep, transactionID);
}

keelkit::Result<keelkit::protocol::ResponseStatus> registrationserviceimpl::InitRegistration(
    model::Transaction& tx, bool force, bool newKeys, const model::IPCRequest* request) {
    // Held until the function returns, the network post included, so a slow cloud reply delays
    // every other registration in the process.
    std::lock_guard lock(RegistrationLock());
    // The values are matched to the fields of Run by position. A field added to or moved within
    // Run needs the same change here.
    Run run{tx, tx.TransactionID, {}, nullptr, {}, {}, {}, {}, force, newKeys, {}, {}, {}, {}};
    log.Debug(run.txn, "Initialize Registration");
    // Both configuration parts come from one snapshot, and the run works on its own copy of the
    // core record, which keyStep later changes.
    auto parts = conf::Get()->Snapshot();
    run.core = *parts.Core;
    run.st = parts.Static;
    run.apiVersion = RegistrationAPIVersion(*run.st);
    // Without a service-init object these three stay empty: no token argument, no appliance flag
    // and no path, and save then returns an error.
    if (auto si = dep.GetServiceInit()) {
        run.tokenArg = si->GetRegToken();
        run.qrvmFlag = si->GetQRVMInstallFlag();
        run.configPath = si->GetConfigPath();
    }
    auto res = initLocked(run, request);
    // Written after failures too, but only for the agent itself; a plugin's data would describe
    // another machine.
    if (!request) logAgentDetails(run);
    return res;
}

keelkit::Result<int> registrationserviceimpl::initLocked(Run& run,
                                                         const model::IPCRequest* request) {
    const std::string& txn = run.txn;
    // A token argument of just "." counts as none. Either a real argument or a sealed token in the
    // configuration makes legacy ids unnecessary further down.
    const bool tokenAtHand =
        (!run.tokenArg.empty() && run.tokenArg != ".") || !run.core.RegistrationToken.empty();
    // The factory may supply its own implementation; null selects the default one. send makes the
    // same choice again for the post.
    auto poster = dep.GetRegistrationServiceDal(dep);
    if (!poster) poster = std::make_shared<registrationservicedalimpl>(dep, host, log);

    // Provisioning data.
    if (!request) {
        auto collector = dep.GetRegistrationDal(dep);
        if (!collector) collector = std::make_shared<Registrationdalimpl>(dep, host, log);
        // An error here does not end the run. It goes on with the value that came back, and the
        // legacy id check below decides whether that is enough.
        auto info = collector->GetRegistrationInfo(run.tx, false, UpdateLegacyRegID);
        if (info.err) {
            log.Error(txn, kErrRegistrationFailed, "Failed to get Registration Info. Err : %v",
                      info.err);
        }
        run.data = std::move(info.value);
    } else {
        // The header has priority; the body is read only when the header is empty.
        std::string payload = request->Headers.GetKeyValue(model::header::kPluginTaskBody);
        if (payload.empty() && request->Body) {
            // Reads one byte past the limit so that the size test below can tell a body of exactly
            // the limit, which passes, from a longer one, which is refused.
            auto all = keelkit::protocol::ReadAll(*request->Body, kMaxReplyBytes + 1);
            if (all.err) {
                log.Error(txn, kErrFailedToProcess,
                          "Error while getting registration payload for virtual host "
                          "registration info, Err:: %v",
                          all.err);
            }
            payload = std::move(all.value);
        }
        // The size is tested first, so an oversized payload never reaches the JSON parser.
        if (keelkit::Error err = payload.size() > kMaxReplyBytes
                                     ? keelkit::exception::New("registration payload too large")
                                     : keelkit::json::Unmarshal(payload, &run.data)) {
            log.Error(txn, kErrFailedToProcess,
                      "Error while deserializing virtual host registration info, Err:: %v", err);
            // Drops fields that were filled before the parser met the error, so no half-read
            // record is carried on.
            run.data = {};
        }
        // The plugin's own values for these two fields are set aside and put back after
        // FetchRMMData, which is handed the whole record and may write to it.
        const std::string endpointType = run.data.EndpointMapping.EndpointType;
        const std::string legacyRegID = run.data.EndpointMapping.LegacyRegID;
        if (keelkit::Error err = poster->FetchRMMData(run.data, txn)) {
            log.Error(txn, kErrGetRegistrationInfo,
                      "Error while fetching RMM Data for Virtual Host registration, Err: %v", err);
        }
        run.data.EndpointMapping.EndpointType = endpointType;
        run.data.EndpointMapping.LegacyRegID = legacyRegID;
    }

    // Legacy ids are needed only when nothing else identifies the endpoint.
    const bool needLegacy = run.core.EndpointID.empty() && !tokenAtHand;
    log.Info(txn, "Fetching RMM Data: %v", needLegacy);
    // Both ids must be positive numbers: partner "501" with site "0" is refused. The 400 returned
    // here is set locally, before anything is posted.
    if (needLegacy && !(PositiveDecimal(run.data.EndpointMapping.PartnerID) &&
                        PositiveDecimal(run.data.EndpointMapping.SiteID))) {
        log.Error(txn, kErrRegistrationFailed, "Failed to get Registration Info.");
        return {400, keelkit::exception::New(kErrGetRegistrationInfo)};
    }

    // The hash covers the system information before the mode is set.
    agent::SystemInfo hashCopy = run.data.SysInfo;
    // Set after the copy for the hash was taken, so a changed installation mode alone does not
    // cause a new registration.
    run.data.SysInfo.Mode = run.core.AgentInstallationMode;
    run.data.SysInfoAPI.Mode = run.core.AgentInstallationMode;
    // The endpoint type is replaced in the hash copy as well as in the sent data, so for this
    // product the hash covers the type that is reported.
    if (model::ProductType.Get() == kProductTypeCorvistella) {
        hashCopy.EndpointType = kProductTypeCorvistella;
        run.data.SysInfoAPI.EndpointType = kProductTypeCorvistella;
        run.data.SysInfo.EndpointType = kProductTypeCorvistella;
    }
    auto hash = HashSystemInfo(hashCopy);
    if (hash.err) log.Error(txn, kErrFailedToProcess, "Error generating hash. Err : %v", hash.err);
    run.hash = hash.value;

    // SNMP devices are set to Physical without a lookup, because the model name read below is that
    // of the machine the agent runs on.
    if (run.data.SysInfo.EndpointType == "SNMP") {
        run.data.SubResourceType = "Physical";
    } else {
        auto modelName = GetModelName(txn);
        if (modelName.err) {
            log.Error(txn,
                      "Information Fetch Error: ", "Error while getting modelname from sysctl: %v",
                      modelName.err);
            run.data.SubResourceType.clear();
        } else if (IsVirtualModel(modelName.value)) {
            log.Debug(txn, "Contains Virtual Information in ModelName: %v ", modelName.value);
            run.data.SubResourceType = "Virtual";
        } else {
            log.Debug(txn, "Doesn't Contains Virtual Information in ModelName: %v",
                      modelName.value);
            run.data.SubResourceType = "Physical";
        }
    }
    run.data.HyperVisorName.clear();

    if (request) {
        // A device has no key pair of its own. It is sent with the public key that the last
        // keyStep published, and with this agent's endpoint id as its probe.
        run.data.AgentPublicKey = model::AgentKey.Get().PublicKey;
        run.data.ProbeEndpointID = run.core.EndpointID;
        run.device = FindDevice(request->Headers);
        // Keeps the device present though no header named one. Otherwise the later steps would
        // take the run for the agent's own and overwrite its endpoint id.
        if (!run.device) run.device = externalDeviceConfig{};
        // Plugin requests skip keyStep and registrationNeeded, so each one that gets this far is
        // posted.
        return send(run);
    }

    run.data.AgentInstalledVersion = model::ProductVersion.Get();
    // Must come before registrationNeeded, which reads the newKeys flag and the private key set by
    // this step.
    keyStep(run);
    log.Info(txn, "BDR Agent is not installed.");
    if (run.apiVersion == kAPIVersionV2) {
        if (!host.ReadAgentPublicID) {
            log.Error(txn, kErrFailedToProcess, "Failed to read agent public ID. Error: %v",
                      std::string("no identity file reader in this build"));
        } else {
            auto pub = host.ReadAgentPublicID();
            if (pub.err) {
                log.Error(txn, kErrFailedToProcess, "Failed to read agent public ID. Error: %v",
                          pub.err);
            }
            // An id that cannot be read becomes empty, and under "/v2" registrationNeeded takes an
            // empty public id as a reason to register.
            run.data.EndpointMapping.AgentPublicID = pub.err ? std::string() : pub.value;
        }
    }
    // Status 0 without an error tells the caller that the stored registration still holds.
    if (!registrationNeeded(run)) return {0, nullptr};

    log.Info(txn, "Registering Agent. Endpoint %s, Hash: %s, Calculated  Hash %s",
             run.core.EndpointID, run.core.RegistrationHash, run.hash);
    // The known id is sent along in both fields; on a first registration they are empty.
    run.data.EndpointMapping.EndpointID = run.core.EndpointID;
    run.data.EndpointMapping.AgentID = run.core.EndpointID;
    if (run.qrvmFlag == kQRVMInstallation) {
        log.Info(txn, "Registering an QRVM appliance");
        run.data.SysInfo.EndpointType = "QRVMAppliance";
        run.data.SysInfoAPI.EndpointType = "QRVMAppliance";
        // An appliance installation ends here with an error, before the token step and the post.
        keelkit::Error err = keelkit::exception::New(kNotApplicableForDarwin);
        log.Error(txn, kErrRegistrationFailed,
                  "Unable to get QRVM details for registration, error is %v", err);
        return {0, err};
    }
    return send(run);
}

// Picks one of three sources: the stored key, the pair left from an attempt that did not succeed,
// or a new pair. The result goes to model::AgentKey, to the Run and to the data to be sent, so all
// three agree.
void registrationserviceimpl::keyStep(Run& run) {
    keelkit::Result<model::AgentKeys> keys{{}, nullptr};
    // Loading needs both an endpoint id and a stored key. With a key but no endpoint id, the agent
    // was never registered under it, so a pair not yet announced is used.
    const bool load = !run.newKeys && !run.core.EndpointID.empty() && !run.core.PrivateKey.empty();
    auto& unannounced = UnannouncedPair();
    if (!keymgrSvc) {
        keys.err = keelkit::exception::New("no key-pair service in this build");
    } else if (load) {
        keys = keymgrSvc->GetKeyPair(run.core.PrivateKey, run.txn);
    } else if (unannounced) {
        // A pair no registration has carried to the cloud yet is still new
        // to it: a registration that failed never made it the agent's key.
        keys = {*unannounced, nullptr};
    } else {
        keys = keymgrSvc->GetNewKeyPair("RSA", run.txn);
        // Kept only when generation succeeded, so a failure leaves the slot empty and the next run
        // tries again.
        if (!keys.err) unannounced = keys.value;
    }
    if (load) {
        log.Info(run.txn, "Load key pair, %v", !keys.err);
    } else {
        log.Info(run.txn, "Get new key pair, %v", !keys.err);
        // Raised even if the caller did not ask for new keys, because the cloud must be told of a
        // pair it does not know; registrationNeeded then returns true.
        run.newKeys = true;
    }
    if (keys.err) log.Error(run.txn, kErrFailedToProcess, "Key pair step failed: %v", keys.err);
    model::AgentKey.Set(keys.value);
    run.privateKey = keys.value.PrivateKey;
    // Changes only the run's copy. registrationNeeded compares it with the configuration in force
    // to see whether the stored key is still the one in use.
    run.core.PrivateKey = keys.value.PrivateKey;
    run.data.AgentPublicKey = keys.value.PublicKey;
}

bool registrationserviceimpl::registrationNeeded(const Run& run) const {
    const auto& id = run.core.EndpointID;
    // One reason is enough. With no force, no new keys, a valid id and the same key, a stored hash
    // of "a1" against a calculated "b2" still leads to a registration. The private key is read
    // from the live configuration because keyStep has replaced the one in the run.
    return run.force || run.newKeys || run.core.RegistrationHash != run.hash ||
           !ValidEndpointID(id) || id.empty() ||
           conf::Get()->CoreConfig()->PrivateKey != run.core.PrivateKey ||
           (run.apiVersion == kAPIVersionV2 && run.data.EndpointMapping.AgentPublicID.empty());
}

// The change function edits the record that ChangeCoreConfig hands it, not the older copy in the
// run, so it should set only the fields it means to change.
keelkit::Error registrationserviceimpl::save(Run& run,
                                             const std::function<void(conf::CoreConfig&)>& change) {
    if (run.configPath.empty()) {
        return keelkit::exception::New("no core configuration path in this build");
    }
    return conf::ChangeCoreConfig(change, run.configPath);
}

void registrationserviceimpl::tokenStep(Run& run) {
    const std::string& txn = run.txn;
    // Longer than one character leaves out both an empty argument and the "." placeholder. A token
    // given this way wins over the stored one and replaces it.
    if (run.tokenArg.size() > 1) {
        log.Info(txn, "Registration token provided on the command line");
        auto sealed = SealToken(run.tokenArg);
        keelkit::Error err = sealed.err;
        if (!err) {
            // A plugin's run may store a new token but leaves the agent's private key as it is.
            const bool agentItself = !run.device;
            err = save(run, [&](conf::CoreConfig& c) {
                c.RegistrationToken = sealed.value;
                if (agentItself) c.PrivateKey = run.privateKey;
            });
        }
        if (err) {
            log.Error(txn, kUnknownConfiguration,
                      "Error updating registration token in config. Err : %v", err);
        }
        // The plain token is used even if sealing or saving failed; that failure only means it is
        // not kept for later runs.
        run.data.Token = run.tokenArg;
        return;
    }
    if (!run.core.RegistrationToken.empty()) {
        // The sealed value is a secret too: it is never shown.
        log.Info(txn, "Token %s exists in config", std::string("******"));
        auto opened = OpenToken(run.core.RegistrationToken);
        if (opened.err) {
            log.Error(txn, kErrFailedToProcess, "Registration token decryption failed. Error: %v",
                      opened.err);
        }
        // A token that cannot be opened is sent as empty, so the post still takes place and the
        // cloud decides.
        run.data.Token = opened.err ? std::string() : opened.value;
        return;
    }
    log.Info(txn, "Registration token not provided. Register without token");
}

keelkit::Result<int> registrationserviceimpl::send(Run& run) {
    // Stamped after the hash was calculated, so the time of sending has no effect on whether the
    // next run registers.
    run.data.SysInfo.TimestampUTC = keelkit::utils::Time::Now();
    run.data.SysInfoAPI.TimestampUTC = keelkit::utils::Time::Now();
    tokenStep(run);
    log.Debug(run.txn, "PostRegistrationData: %+v", LoggableRecord(run.data));
    auto poster = dep.GetRegistrationServiceDal(dep);
    if (!poster) poster = std::make_shared<registrationservicedalimpl>(dep, host, log);
    model::Transaction postTx{run.txn};
    auto reply = poster->PostRegistrationData(run.data, postTx);
    // The plain token is needed only for the post, so it is removed from the run before the reply
    // is handled.
    run.data.Token.clear();
    // No reply at all gives status 0, the same as when nothing was needed; only the error tells
    // the two apart.
    if (!reply.value) return {0, reply.err};
    return evaluate(run, reply.value);
}

keelkit::Result<int> registrationserviceimpl::evaluate(Run& run, const model::HTTPResponse& reply) {
    const int status = reply->StatusCode;
    if (status == 200) {
        // The status stays 200 when the cloud accepted but storing failed, so callers must look at
        // the error and not at the status alone.
        if (keelkit::Error err = storeResult(run, reply->Body)) return {200, err};
        return {200, nullptr};
    }
    log.Error(run.txn, kErrRegistrationFailed, "Registration failed. Status %d, Err %+v", status,
              keelkit::Error());
    // Only 200 counts as success, so a 201 also ends here. A reply without a body gets a fixed
    // error, since RefusalError needs text to read.
    if (!keelkit::http::HasBody(reply)) return {status, keelkit::exception::New(kErrResponseBlank)};
    return {status, RefusalError(reply->Body)};
}

keelkit::Error registrationserviceimpl::storeResult(Run& run, const std::string& body) {
    const std::string& txn = run.txn;
    std::string privateID;
    std::string publicID;
    // This version returns a private id only, so publicID stays empty and no identity file is
    // written.
    if (run.apiVersion == kAPIVersionV1) {
        if (body.size() > kMaxReplyBytes)
            return keelkit::exception::New("registration reply too large");
        privateID = ParseV1PrivateID(body);
    } else {
        auto pair = ParseIDPair(body);
        if (pair.err) return pair.err;
        if (!ValidEndpointID(pair.value.PublicID))
            return keelkit::exception::New(kErrInvalidPublicID);
        privateID = pair.value.PrivateID;
        publicID = pair.value.PublicID;
        // The identity file belongs to the agent, so a device's ids are not written to it. A
        // failed write returns before the core configuration is touched.
        if (!run.device) {
            keelkit::Error err =
                host.WriteAgentPublicID
                    ? host.WriteAgentPublicID("1", publicID, privateID)
                    : keelkit::exception::New("no identity file writer in this build");
            if (err) {
                log.Error(txn, kUnknownConfiguration, "Third Party Update config file. Error: %v",
                          err);
                return err;
            }
        }
    }
    if (!ValidEndpointID(privateID)) return keelkit::exception::New(kErrInvalidPrivateID);

    bool endpointChanged = false;
    keelkit::Error err = save(run, [&](conf::CoreConfig& c) {
        if (!run.device) {
            // Only a replaced id counts as a change: from empty to "A" gives false, "A" to "A"
            // gives false, "A" to "B" gives true. It must be worked out before the next line
            // overwrites the old id.
            endpointChanged = !c.EndpointID.empty() && c.EndpointID != privateID;
            c.EndpointID = privateID;
            c.PrivateKey = run.privateKey;
            // Storing the hash together with the id is what lets the next run with unchanged
            // system information return without posting.
            c.RegistrationHash = run.hash;
            // The cloud has it now: the next request for new keys makes a new pair.
            if (UnannouncedPair() && UnannouncedPair()->PrivateKey == run.privateKey) {
                UnannouncedPair().reset();
            }
            return;
        }
        const auto& d = *run.device;
        if (d.header == model::header::kSnmpDeviceID) {
            // The device group is optional in the record and is created with its first device.
            // Registering the same device again replaces its id.
            if (!c.SNMPDevices) c.SNMPDevices.emplace();
            c.SNMPDevices->DeviceDetailsMap[d.uniqueID].EndpointID = privateID;
            return;
        }
        auto group = conf::VmPluginHeaderConfigPathMap.find(d.header);
        // A header without a configuration group has no place to be stored, so the record is left
        // as it is.
        if (group == conf::VmPluginHeaderConfigPathMap.end()) return;
        if (!c.VirtualHosts) c.VirtualHosts.emplace();
        auto& hosts = (*c.VirtualHosts)[group->second];
        auto& entry = hosts.VirtualHostDetailsMap[d.uniqueID];
        entry.EndpointID = privateID;
        entry.IPAddress = d.ipAddress;
    });
    // A renewal is requested only once the new endpoint id has been saved.
    if (err) return err;
    if (endpointChanged) {
        // Offered, never awaited: this runs under the registration lock, and
        // the renewal task that drains the queue itself needs that lock.
        if (!model::UpdateKeysAndReregister.TrySend(
                model::RefreshKeys{model::RefreshKeySourceEndpointChanged, txn})) {
            log.Error(txn, kErrFailedToProcess,
                      "Key renewal request dropped: the renewal queue is full or closed");
        }
    }
    return nullptr;
}

void registrationserviceimpl::logAgentDetails(const Run& run) {
    const auto& api = run.data.SysInfoAPI;
    const auto& sys = run.data.SysInfo;
    log.Info(run.txn, "OS Name: %s", FirstNonEmpty(api.OSName, sys.OSName));
    log.Info(run.txn, "OS Version: %s", FirstNonEmpty(api.OSVersion, sys.OSVersion));
    log.Info(run.txn, "Host Name: %s", FirstNonEmpty(api.HostName, sys.HostName));
    log.Info(run.txn, "OS Type: %s", FirstNonEmpty(api.OSType, sys.OSType));
    log.Info(run.txn, "Product Version: %s", model::ProductVersion.Get());
    log.Info(run.txn, "Hostwarden Version: %s", model::HostwardenVersion.Get());
    // Read from the live configuration because the run's copy still holds the id from before the
    // registration.
    log.Info(run.txn, "Endpoint ID: %s", conf::Get()->CoreConfig()->EndpointID);
    log.Info(run.txn, "Sub Resource Type: %s", run.data.SubResourceType);
    log.Info(run.txn, "Hypervisor Name: %s", run.data.HyperVisorName);
}

// ---- key renewal -------------------------------------------------------------------

void registrationserviceimpl::HandleUpdateKeyRequests() {
    // Blocks until the queue is closed and the last renewal has ended. Done comes last, so whoever
    // waits on the group knows that no renewal thread is left.
    ServeKeyRequests(model::UpdateKeysAndReregister);
    log.Info(model::MainTransactionID.Get(), "Stopping UpdateKeyPair");
    model::AgentServiceWaitGroup.Done();
}

void registrationserviceimpl::ServeKeyRequests(model::Channel<model::RefreshKeys>& queue) {
    // Read once, so a changed timeout takes effect only when this function is started again.
    const int coolDown = conf::Get()->CoreStaticConfig()->UpdateKeyPairRequestTimeout;
    // The renewal thread uses this flag and the sleeper by reference, so the function must join
    // that thread before it returns.
    std::atomic<bool> inProgress{false};
    keelkit::platform::Sleeper coolDownSleeper;
    std::thread renewal;
    while (auto request = queue.Receive()) {
        // Dropped requests are not made up for later. With a cool-down of 300 seconds and a
        // renewal that takes 10, a request at second 200 is dropped and one at second 311 is
        // served.
        if (inProgress.load()) {
            log.Info(request->TransactionID,
                     "UpdateKeyPair already inprogress, dropping this request. Request source: %v. "
                     "New requests will be served after %v seconds.",
                     static_cast<int>(request->Source), coolDown);
            continue;
        }
        // Set before the thread starts, so a request that follows at once already finds it set.
        inProgress.store(true);
        // Assigning to a std::thread that is still joinable would terminate the process.
        if (renewal.joinable()) renewal.join();  // ended: its flag was cleared
        renewal = std::thread(
            [this, txn = request->TransactionID, coolDown, &inProgress, &coolDownSleeper] {
                model::Transaction tx{txn};
                // Asks for new keys for the agent itself. If the cloud answers with another
                // endpoint id, storeResult queues one more request, which normally arrives while
                // the flag is still set and is dropped, so renewals do not chain.
                auto res = InitRegistration(tx, false, true, nullptr);
                if (res.err) {
                    log.Info(txn, "UpdateKeyPair failed, Err: %v", res.err);
                } else {
                    log.Info(txn, "UpdateKeyPair success");
                }
                // The pause follows failures as well as successes, which limits how often an
                // unreachable cloud is tried.
                coolDownSleeper.Sleep(std::chrono::seconds(coolDown));
                inProgress.store(false);
            });
    }
    // Must come before the join, which would otherwise last for the whole cool-down. A
    // registration already under way is still waited for.
    coolDownSleeper.Interrupt();
    if (renewal.joinable()) renewal.join();
}

std::shared_ptr<model::RegistrationService> RegServiceFactoryImpl::GetRegistrationService(
    model::Factory& f) const {
    // Each call makes a separate service, yet all of them share the process-wide lock and the
    // unannounced key pair.
    return std::make_shared<registrationserviceimpl>(f, host_, keelkit::logger::Get());
}

}  // namespace hostwarden::registration
