// The legacy settings record and the XML document rendered from it.
//
// The document of the setup type "ZOVA" is one line of XML; every other setup
// type (compared exactly, so "zova" too) renders the empty document. Values
// are placed into the template escaped for where they stand: markup
// characters of element text as entities, and a "]]>" inside a CDATA section
// split across two sections, so that no value (from the cloud, the
// configuration or the installation script) can add or close elements.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "keelkit/exception/error.h"
#include "tovrel/model/model.h"

namespace tovrel::model::legacy {

// The template of the setup type "ZOVA"; {{.Name}} stands for the member Name.
extern std::string LegacyCfgTemplate_ZOVA;
// The template of the setup type "PLIX" (the empty document).
extern std::string LegacyCfgTemplate_PLIX;

struct Config {
    std::string MemberId;
    std::string SiteId;
    std::string PrimaryWebPostURL;    // not written into the document
    std::string SecondaryWebPostURL;  // not written into the document
    std::string UpdateURL;
    std::string ProxyIP;
    std::int64_t ProxyPort = 0;
    std::string ProxyUserName;  // already encrypted with veilcrypt
    std::string ProxyPassword;  // already encrypted with veilcrypt
    std::string Protocol;       // not written into the document

    // MemberId and SiteId from the installation token's answer.
    void UpdateControllerInfo(const model::PartnerDetails& details);
    // The three URLs of the environment; any other name leaves them as they were.
    void UpdateUrls(std::string_view env, const model::Config& cfg);
    // The five proxy members; none leaves the record unchanged.
    void UpdateProxySettings(const model::ProxySetting* proxy);
    // The rendered template of the setup type, or the rendering error (a
    // placeholder that names no member).
    keelkit::Result<std::string> Parse(std::string_view setupType) const;
};

// CDATA content with every "]]>" split across two sections.
std::string EscapeCDATA(std::string_view text);

}  // namespace tovrel::model::legacy
