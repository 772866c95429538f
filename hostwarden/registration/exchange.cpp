/*
 * Gathers what a registration says about this machine and posts it to the registration broker. The
 * collector, Registrationdalimpl, builds a poster of its own to get the legacy ids, then adds the
 * system facts; the finished record later goes to PostRegistrationData, which wraps it in a
 * message for the communicator. FetchRMMData also publishes the legacy ids as one text in
 * model::LegacyRegID, which is shared beyond these classes. The two factories at the end create
 * the collector and the poster with the host hooks they hold.
 */
#include "hostwarden/registration/exchange.h"

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/message.h"
#include "hostwarden/model/transport.h"
#include "hostwarden/registration/hostinfo.h"
#include "keelkit/json/json.h"
#include "keelkit/platform/root.h"
#include "keelkit/plugin/protocol/stream.h"

namespace hostwarden::registration {

namespace agent = keelschema::agent;

// Works on a copy so that the caller's record keeps its Token, which is still needed for the post,
// while the log text goes without it. A record that cannot be encoded gives a fixed text, so
// logging does not fail.
std::string LoggableRecord(const agent::ProvisioningData& data) {
    agent::ProvisioningData copy = data;
    copy.Token.clear();
    auto text = keelkit::json::Marshal(copy);
    return text.err ? std::string("<unwritable record>") : text.value;
}

// ---- poster ------------------------------------------------------------------

registrationservicedalimpl::registrationservicedalimpl(model::Factory& d, model::RegistrationHost h,
                                                       keelkit::logger::Log& l)
    : dep(d), host(std::move(h)), log(l) {}

// Tries the settings plist first and turns to the host's reader only when the plist cannot be
// read. Values are copied as found; FetchRMMData judges whether they are complete.
keelkit::Error registrationservicedalimpl::getRMMData(agent::ProvisioningData& data,
                                                      const std::string& txn) {
    const std::string path = keelkit::platform::Path(kLegacySettingsPlist);
    bool wrongType = false;
    auto settings = ReadLegacySettings(&wrongType);
    if (!settings.err) {
        log.Info(txn, "Read RMM data from settings.plist");
        // Wrongly typed values are only reported: the read still counts as a success, and the
        // second source is not tried.
        if (wrongType) {
            log.Error(txn, kErrGetRegistrationInfo,
                      "Unsigned integers expected for memberid, siteid and dcregid in %v", path);
        }
        auto& m = data.EndpointMapping;
        m.PartnerID = settings.value.MemberID;
        m.SiteID = settings.value.SiteID;
        // Neither source supplies a client id of its own, so the site id fills both fields here
        // and in the second branch.
        m.ClientID = settings.value.SiteID;
        m.LegacyRegID = settings.value.RegID;
        return nullptr;
    }
    log.Error(txn, kErrGetRegistrationInfo, "Got error while reading %v : %v", path, settings.err);
    // The reader is an optional hook of the host, so it is tested before the call, and its absence
    // becomes an ordinary error.
    if (!host.ReadLegacyIDs) {
        log.Error(txn, kErrGetRegistrationInfo, "kestrix.xml not available. Error: %+v",
                  std::string("no reader in this build"));
        return keelkit::exception::New("kestrix.xml reader not available");
    }
    auto legacy = host.ReadLegacyIDs(txn);
    if (legacy.err) {
        log.Error(txn, kErrGetRegistrationInfo, "kestrix.xml not available. Error: %+v",
                  legacy.err);
        return legacy.err;
    }
    log.Info(txn, "Read data from kestrix.xml");
    auto& m = data.EndpointMapping;
    m.PartnerID = legacy.value.MemberID;
    m.SiteID = legacy.value.SiteID;
    m.ClientID = legacy.value.SiteID;
    // This source sets no registration number. With "0" here, FetchRMMData ends in its
    // not-available error even when member and site ids are good, but those ids stay in data.
    m.LegacyRegID = "0";
    return nullptr;
}

keelkit::Error registrationservicedalimpl::FetchRMMData(agent::ProvisioningData& data,
                                                        const std::string& txn) {
    // When neither source can be read, the function leaves here and model::LegacyRegID keeps its
    // earlier value.
    if (keelkit::Error err = getRMMData(data, txn)) return err;
    auto& m = data.EndpointMapping;
    if (!PositiveDecimal(m.LegacyRegID)) m.LegacyRegID = "0";
    const std::string legacyText = LegacyRegIDText(m.PartnerID, m.SiteID, m.LegacyRegID);
    // Set before the completeness check, so the shared text is updated even when the ids turn out
    // incomplete and an error is returned.
    model::LegacyRegID.Set(legacyText);
    if (PositiveDecimal(m.PartnerID) && PositiveDecimal(m.SiteID) &&
        PositiveDecimal(m.LegacyRegID)) {
        log.Info(
            txn,
            "Got RMM Data. PartnerID: %v, SiteID: %v, LegacyRegID: %v and model.LegacyRegID %s",
            m.PartnerID, m.SiteID, m.LegacyRegID, legacyText);
        return nullptr;
    }
    // Data keeps whatever was read despite this error, and GetRegistrationInfo relies on that to
    // build a partial record.
    return keelkit::exception::New(kRMMDataNotAvailable);
}

keelkit::Result<model::HTTPResponse> registrationservicedalimpl::PostRegistrationData(
    const agent::ProvisioningData& data, model::Transaction& tx) {
    const std::string& txn = tx.TransactionID;
    auto cfg = conf::Get()->Snapshot();
    model::IPCResponse msg =
        model::BuildOutbound({.TransactionID = txn, .ForceSend = "true", .ContentType = ""});
    auto& h = msg.Headers;
    h.SetKeyValue("User-Agent", "Hostwarden");
    h.SetKeyValue(model::header::kPluginCommunicationPath, cfg.Static->RegisterBrokerPath);
    const std::string& type = data.SysInfo.EndpointType;
    // Only these two endpoint types get the extra headers. The machine's UUID goes under a
    // different header name for each: an ESXi host uses kEsxiHostID and a vCenter kVcenterID.
    if (type == "Vmware-Esxi" || type == "Vmware-Vcenter") {
        h.SetKeyValue(
            type == "Vmware-Esxi" ? model::header::kEsxiHostID : model::header::kVcenterID,
            data.SysInfo.VirtualMachineUUID);
        h.SetKeyValue(model::header::kIPAddress, data.PublicIPAddress);
        h.SetKeyValue(model::header::kRegID, data.EndpointMapping.LegacyRegID);
    }
    auto body = keelkit::json::Marshal(data);
    if (body.err) return {nullptr, body.err};
    msg.Body = keelkit::protocol::NewBody(std::move(body.value));

    auto comm = dep.GetCommunicatorService(dep);
    keelkit::Result<model::HTTPResponse> res{nullptr, nullptr};
    // A missing communicator is turned into an error result, so it is logged by the same code as a
    // failed post.
    if (!comm) {
        res.err = keelkit::exception::New("no message service in this build");
    } else {
        res = comm->WebPostMailboxMessageData(msg, "POST");
    }
    // A response is passed on only when it is present and has no error beside it; if both are set,
    // the response is dropped and the error returned.
    if (res.value && !res.err) {
        // The level is checked first because LoggableRecord copies and encodes the whole record,
        // which would be wasted work when tracing is off.
        if (log.Enabled(keelkit::logger::TRACE)) {
            log.Trace(txn, "Provisioning data: %+v", LoggableRecord(data));
        }
        return res;
    }
    log.Error(txn, kErrFailedToProcess, "Got nil response or error Err : %v; payload %s", res.err,
              LoggableRecord(data));
    return {nullptr, res.err};
}

// ---- collector -----------------------------------------------------------------

Registrationdalimpl::Registrationdalimpl(model::Factory& d, model::RegistrationHost h,
                                         keelkit::logger::Log& l)
    : dep(d), host(std::move(h)), log(l) {}

// Each lookup stands alone: a failure is logged, its field keeps the default value and the next
// lookup still runs. The result therefore carries a null error even when parts are missing, so
// callers have to look at the fields themselves.
keelkit::Result<agent::ProvisioningData> Registrationdalimpl::GetRegistrationInfo(
    model::Transaction& tx, bool /*first*/, bool /*second*/) {
    const std::string& txn = tx.TransactionID;
    agent::ProvisioningData data;
    registrationservicedalimpl poster(dep, host, log);
    // Not fatal, as the system facts are still worth collecting; ids that were read before the
    // error remain in data.
    if (keelkit::Error err = poster.FetchRMMData(data, txn)) {
        log.Error(txn, kErrGetRegistrationInfo, "Error while fetching RMMData, Err: %v", err);
    }
    auto& s = data.SysInfo;
    s.OSType = kOSTypeDarwin;
    auto name = OSName();
    if (name.err) {
        log.Error(txn, kErrGetRegistrationInfo, "Error while fetching osInfo, Err:: %v", name.err);
    } else {
        s.OSName = name.value;
    }
    auto version = OSVersion();
    if (version.err) {
        log.Error(txn, kErrGetRegistrationInfo, "Error while fetching osInfo, Err:: %v",
                  version.err);
    } else {
        s.OSVersion = version.value;
    }
    auto hostName = HostName();
    if (hostName.err) {
        log.Error(txn, kErrGetRegistrationInfo, "Error while fetching hostInfo, Err:: %v",
                  hostName.err);
    } else {
        s.HostName = hostName.value;
    }
    auto macs = MACAddresses();
    if (macs.err) {
        log.Error(txn, kErrGetRegistrationInfo, "Error while fetching MAC address, Err:: %v",
                  macs.err);
    } else {
        s.MACAddress = macs.value;
    }
    auto id = SystemIdentifier();
    if (id.err) {
        log.Error(txn, kErrGetRegistrationInfo, "Error while fetching system identifier, Err:: %v",
                  id.err);
    } else {
        // The system identifier is stored in the UUID field, the same one PostRegistrationData
        // reads for its host headers.
        s.VirtualMachineUUID = id.value;
    }
    s.EndpointType = kEndpointTypeDesktop;
    return {data, nullptr};
}

// Each call creates a new collector with its own copy of the host hooks, since the constructor
// takes them by value.
std::shared_ptr<model::RegistrationDal> RegDalFactoryImpl::GetRegistrationDal(
    model::Factory& f) const {
    return std::make_shared<Registrationdalimpl>(f, host_, keelkit::logger::Get());
}

std::shared_ptr<model::RegistrationServiceDal> RegServiceDalFactoryImpl::GetRegistrationServiceDal(
    model::Factory& f) const {
    return std::make_shared<registrationservicedalimpl>(f, host_, keelkit::logger::Get());
}

}  // namespace hostwarden::registration
