/*
 * Builds an XML settings document from a record that is filled in steps. The three Update methods
 * write separate members, so they may run in any order, but before Parse, which reads whatever the
 * record holds by then. Parse copies the chosen template piece by piece, asks Member for each
 * placeholder and lets InsideCDATA decide how the value is escaped. The templates are global and
 * mutable, so changing one affects later Parse calls.
 */
#include "tovrel/model/legacy/legacy.h"

#include <optional>

#include "keelkit/utils/text.h"

namespace tovrel::model::legacy {

// The place of a placeholder here decides its escaping: moving one into or out of a CDATA section
// needs no change in Parse.
std::string LegacyCfgTemplate_ZOVA =
    "<macagentinfo><controllerinfo><memberid>{{.MemberId}}</memberid><siteid>{{.SiteId}}</siteid>"
    "</controllerinfo><drevoupdates><downloadsite><![CDATA[{{.UpdateURL}}]]></downloadsite>"
    "</drevoupdates><proxysettings><proxyip>{{.ProxyIP}}</proxyip><proxyport>{{.ProxyPort}}"
    "</proxyport><proxyusername><![CDATA[{{.ProxyUserName}}]]></proxyusername><proxypassword>"
    "<![CDATA[{{.ProxyPassword}}]]></proxypassword></proxysettings></macagentinfo>";

std::string LegacyCfgTemplate_PLIX;

namespace {

// The names are matched exactly, and a new member needs a line here before a template can use it.
// A known but empty member gives an empty string, while nullopt means an unknown name and makes
// Parse fail.
std::optional<std::string> Member(const Config& c, std::string_view name) {
    if (name == "MemberId") return c.MemberId;
    if (name == "SiteId") return c.SiteId;
    if (name == "PrimaryWebPostURL") return c.PrimaryWebPostURL;
    if (name == "SecondaryWebPostURL") return c.SecondaryWebPostURL;
    if (name == "UpdateURL") return c.UpdateURL;
    if (name == "ProxyIP") return c.ProxyIP;
    // An unset port is written as "0", not left blank.
    if (name == "ProxyPort") return std::to_string(c.ProxyPort);
    if (name == "ProxyUserName") return c.ProxyUserName;
    if (name == "ProxyPassword") return c.ProxyPassword;
    if (name == "Protocol") return c.Protocol;
    return std::nullopt;
}

// True when `rendered` ends inside a CDATA section that is still open.
bool InsideCDATA(std::string_view rendered) {
    // Only the last opener matters, as earlier sections are closed by then. A value in element
    // text cannot fake one, because its "<" has already become "&lt;".
    auto open = rendered.rfind("<![CDATA[");
    if (open == std::string_view::npos) return false;
    auto close = rendered.find("]]>", open);
    return close == std::string_view::npos;
}

}  // namespace

void Config::UpdateControllerInfo(const model::PartnerDetails& details) {
    MemberId = details.PartnerID;
    SiteId = details.SiteID;
}

void Config::UpdateUrls(std::string_view env, const model::Config& cfg) {
    model::LegacyURLs urls;
    if (!model::LegacyURLsOf(cfg, env, urls)) return;
    PrimaryWebPostURL = urls.PrimaryWebPost;
    SecondaryWebPostURL = urls.SecondaryWebPost;
    UpdateURL = urls.Update;
}

void Config::UpdateProxySettings(const model::ProxySetting* proxy) {
    if (proxy == nullptr) return;
    ProxyIP = proxy->IP;
    ProxyPort = proxy->Port;
    ProxyUserName = proxy->UserName;
    ProxyPassword = proxy->Password;
    Protocol = proxy->Protocol;
}

keelkit::Result<std::string> Config::Parse(std::string_view setupType) const {
    // Bound by reference, so the global template itself is scanned, not a copy.
    const std::string& tmpl = setupType == "ZOVA" ? LegacyCfgTemplate_ZOVA : LegacyCfgTemplate_PLIX;
    std::string out;
    std::size_t pos = 0;
    while (pos < tmpl.size()) {
        auto open = tmpl.find("{{", pos);
        if (open == std::string::npos) {
            out.append(tmpl, pos);
            break;
        }
        out.append(tmpl, pos, open - pos);
        auto close = tmpl.find("}}", open + 2);
        if (close == std::string::npos) {
            return {{}, keelkit::Errorf("template: unclosed action at offset %d", open)};
        }
        // In "<a>{{.Nope}}</a>" open is 3 and close is 10, which leaves the 5 characters ".Nope";
        // scanning resumes at 12.
        std::string_view action(tmpl.data() + open + 2, close - open - 2);
        while (!action.empty() && action.front() == ' ') action.remove_prefix(1);
        while (!action.empty() && action.back() == ' ') action.remove_suffix(1);
        std::optional<std::string> value;
        if (action.size() > 1 && action.front() == '.') value = Member(*this, action.substr(1));
        if (!value) {
            return {{},
                    keelkit::Errorf("template: can't evaluate %s in type legacy.Config",
                                    std::string(action))};
        }
        // Decided before the value is appended. Entities are not decoded inside CDATA, so "&" must
        // stay as it is there. Appended values are not scanned again, so a "{{" in one stays
        // literal.
        out += InsideCDATA(out)
                   ? EscapeCDATA(*value)
                   : keelkit::utils::EscapeXMLText(*value, keelkit::utils::XMLBlanks::Kept);
        pos = close + 2;
    }
    return {std::move(out), nullptr};
}

std::string EscapeCDATA(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    for (auto at = text.find("]]>"); at != std::string_view::npos; at = text.find("]]>", pos)) {
        out.append(text.substr(pos, at - pos));
        // "a]]>b" becomes "a]]]]><![CDATA[>b": one section ends after "a]]", the next starts with
        // ">b", and a parser joins them to the original text.
        out += "]]]]><![CDATA[>";
        pos = at + 3;
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace tovrel::model::legacy
