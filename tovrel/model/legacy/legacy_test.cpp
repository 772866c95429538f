/*
 * Checks the escaping, template choice and error path of Parse, and how UpdateUrls treats known
 * and unknown environments. One test replaces the global ZOVA template for a moment, so these
 * tests must not run in parallel threads of one process.
 */
#include "tovrel/model/legacy/legacy.h"

#include <gtest/gtest.h>

namespace tovrel::model::legacy {
namespace {

TEST(Legacy, ValuesCannotAddElements) {
    Config c;
    c.MemberId = "1</memberid><x>";
    c.SiteId = "a&b";
    // The terminator is cut between "]]" and ">", so "<evil/>" stays character data of the second
    // section.
    c.UpdateURL = "https://u/]]><evil/>";
    c.ProxyPort = 8080;
    auto doc = c.Parse("ZOVA");
    ASSERT_FALSE(doc.err) << doc.err.Text();
    EXPECT_NE(doc.value.find("<memberid>1&lt;/memberid&gt;&lt;x&gt;</memberid>"), std::string::npos)
        << doc.value;
    EXPECT_NE(doc.value.find("<siteid>a&amp;b</siteid>"), std::string::npos);
    EXPECT_NE(doc.value.find("<![CDATA[https://u/]]]]><![CDATA[><evil/>]]>"), std::string::npos)
        << doc.value;
    EXPECT_NE(doc.value.find("<proxyport>8080</proxyport>"), std::string::npos);
}

TEST(Legacy, OnlyZOVAHasADocument) {
    Config c;
    // "zova" is here because the setup type is compared with regard to case.
    for (const char* type : {"PLIX", "zova", ""}) {
        auto doc = c.Parse(type);
        ASSERT_FALSE(doc.err);
        EXPECT_EQ(doc.value, "") << type;
    }
}

TEST(Legacy, UnknownPlaceholderIsARenderingError) {
    std::string saved = LegacyCfgTemplate_ZOVA;
    LegacyCfgTemplate_ZOVA = "<a>{{.Nope}}</a>";
    auto doc = Config{}.Parse("ZOVA");
    // Restored before the check, so a failed expectation cannot leak the changed template into
    // later tests.
    LegacyCfgTemplate_ZOVA = saved;
    EXPECT_TRUE(doc.err);
}

TEST(Legacy, UrlsOfUnknownEnvironmentStayAsTheyWere) {
    model::Config cfg;
    cfg.UpdateURL_QA = "qa-update";
    Config c;
    c.UpdateURL = "before";
    c.UpdateUrls("DEV", cfg);
    EXPECT_EQ(c.UpdateURL, "before");
    c.UpdateUrls("QA", cfg);
    EXPECT_EQ(c.UpdateURL, "qa-update");
}

}  // namespace
}  // namespace tovrel::model::legacy
