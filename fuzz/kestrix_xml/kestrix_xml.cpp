// The legacy agent's kestrix.xml: the file (its cipher text inside
// "macagentinfo") and the settings document it deciphers to. A document read
// and written again must read back with the same values (the agent rewrites
// it when the site changes).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/support/legacy.h"
#include "hostwarden/utility/legacy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace utility = hostwarden::utility;
    std::string input(reinterpret_cast<const char*>(data), size);

    auto values =
        utility::GetTarnelValuesFromLegacyKestrixXML(fuzzsupport::LegacyHostReading(input), "");
    (void)values;

    auto doc = utility::ParseDecryptedKestrixXML(input);
    if (doc.err) return 0;
    auto again = utility::ParseDecryptedKestrixXML(utility::WriteDecryptedKestrixXML(doc.value));
    if (again.err) std::abort();
    const auto& a = doc.value;
    const auto& b = again.value;
    if (a.Controllerinfo.Memberid != b.Controllerinfo.Memberid ||
        a.Controllerinfo.Siteid != b.Controllerinfo.Siteid ||
        a.Drevoupdates.Downloadsite != b.Drevoupdates.Downloadsite ||
        a.Proxysettings.Proxyip != b.Proxysettings.Proxyip ||
        a.Proxysettings.Proxyport != b.Proxysettings.Proxyport ||
        a.Proxysettings.Proxyusername != b.Proxysettings.Proxyusername ||
        a.Proxysettings.Proxypassword != b.Proxysettings.Proxypassword) {
        std::abort();
    }
    return 0;
}
