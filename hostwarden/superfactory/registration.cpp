// Registration with the cloud, key renewal and the legacy registration-id
// watcher.
#include "hostwarden/model/registration.h"

#include "hostwarden/arbiter/arbiter.h"
#include "hostwarden/keymgr/keymgr.h"
#include "hostwarden/regidwatcher/regidwatcher.h"
#include "hostwarden/registration/exchange.h"
#include "hostwarden/registration/service.h"
#include "hostwarden/superfactory/root.h"
#include "hostwarden/utility/legacy.h"

namespace hostwarden::superfactory {

namespace {

// What registration uses of its sibling packages.
model::RegistrationHost RegistrationHost() {
    // The hooks capture nothing, so the host can be copied and can outlive this function; each
    // getter below builds its own.
    model::RegistrationHost host;
    host.KeyPairs = [] { return keymgr::GetService(); };
    host.ReadAgentPublicID = [] { return arbiter::ReadAgentPublicID(); };
    host.WriteAgentPublicID = [](const std::string& version, const std::string& publicID,
                                 const std::string& privateID) {
        return arbiter::WriteAgentPublicID(version, publicID, privateID);
    };
    host.ReadLegacyIDs =
        [](const std::string& transactionID) -> keelkit::Result<model::LegacyAgentIDs> {
        auto values = utility::GetTarnelValuesFromLegacyKestrixXML(LegacyHost(), transactionID);
        // A failed read goes out with empty ids, so the caller has to look at the error before
        // using them.
        if (values.err) return {{}, values.err};
        // A missing key becomes an empty string, not an error: if the map holds only memberid =
        // "42", the result is {"42", ""} with a null error.
        auto get = [&](const char* key) {
            auto it = values.value.find(key);
            return it == values.value.end() ? std::string() : it->second;
        };
        return {{get("memberid"), get("siteid")}, nullptr};
    };
    // This hook uses the overload without a loop; the task body at the end of the file passes its
    // loop to the other one.
    host.WatchLegacyRegID = [](model::Factory& f, const std::string& transactionID) {
        regidwatcher::Watcher(f, nullptr).HandleUpdateDCRegID(transactionID);
    };
    return host;
}

}  // namespace

// Registration needs no hooks installed at start, so its wiring step reports success at once.
keelkit::Error WireRegistration() { return nullptr; }

std::shared_ptr<model::RegistrationDal> Root::GetRegistrationDal(model::Factory& f) {
    return registration::RegDalFactoryImpl(RegistrationHost()).GetRegistrationDal(f);
}
std::shared_ptr<model::RegistrationService> Root::GetRegistrationService(model::Factory& f) {
    return registration::RegServiceFactoryImpl(RegistrationHost()).GetRegistrationService(f);
}
std::shared_ptr<model::RegistrationServiceDal> Root::GetRegistrationServiceDal(model::Factory& f) {
    return registration::RegServiceDalFactoryImpl(RegistrationHost()).GetRegistrationServiceDal(f);
}

// The id is captured by copy because the body runs after this function has returned. The Factory
// is looked up only when the task runs.
TaskBody RegistrationIDWatcher(const std::string& transactionID) {
    return [transactionID](model::Loop& loop) {
        regidwatcher::Watcher(Instance(), nullptr).HandleUpdateDCRegID(loop, transactionID);
    };
}

}  // namespace hostwarden::superfactory
