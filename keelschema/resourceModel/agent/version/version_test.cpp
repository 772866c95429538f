/*
 * Compares the compact JSON of AgentVersion with fixed text, for a default report and for one with
 * a component and a file. Together the tests fix which keys vanish when empty, the order of the
 * fields, and how strings and times are written.
 */
#include "keelschema/resourceModel/agent/version/version.h"

#include <gtest/gtest.h>

#include "keelkit/json/json.h"

namespace keelschema::version {
namespace {

TEST(AgentVersionJSON, EmptyReportKeepsRequiredKeysAndArrays) {
    AgentVersion report;
    auto text = keelkit::json::Marshal(report);
    ASSERT_FALSE(text.err) << text.err.Text();
    EXPECT_EQ(
        text.value,
        R"({"name":"","type":"","manifestVersion":"","agentTimestampUTC":"0001-01-01T00:00:00Z",)"
        R"("dcTimestampUTC":"0001-01-01T00:00:00Z","components":[],"files":[]})");
}

TEST(AgentVersionJSON, FieldsInRecordOrderWithEscapes) {
    AgentVersion report;
    report.CreatedBy = "a<b>&c";
    report.Name = "n";
    report.Type = "t";
    report.ProductVersion = "1.0.700";
    report.ManifestVersion = "1.0.700.2";
    // Half a second is written as .5, with no trailing zeros.
    report.AgentTimestampUTC = keelkit::utils::Time::Date(2024, 5, 1, 10, 20, 30, 500000000);
    Component c;
    c.Name = "hostwarden";
    c.Version = "1.0.3707";
    // An empty status drops its key, while the false isVendorComponent is still written.
    c.Status = "";
    // The last argument is an offset of 3600 seconds, so the text keeps 03:04:05+01:00 and is not
    // converted to UTC.
    c.LastModifiedOn = keelkit::utils::Time::Date(2024, 1, 2, 3, 4, 5, 0, 3600);
    report.Components.push_back(c);
    report.Files.push_back(File{"bin/hostwarden", std::string(64, 'a')});
    auto text = keelkit::json::Marshal(report);
    ASSERT_FALSE(text.err);
    EXPECT_EQ(
        text.value,
        R"({"createdBy":"a\u003cb\u003e\u0026c","name":"n","type":"t","productVersion":"1.0.700",)"
        R"("manifestVersion":"1.0.700.2","agentTimestampUTC":"2024-05-01T10:20:30.5Z",)"
        R"("dcTimestampUTC":"0001-01-01T00:00:00Z","components":[{"name":"hostwarden",)"
        R"("version":"1.0.3707","isVendorComponent":false,"lastModifiedOn":"2024-01-02T03:04:05+01:00"}],)"
        R"("files":[{"path":"bin/hostwarden","checksum":")" +
            std::string(64, 'a') + R"("}]})");
}

}  // namespace
}  // namespace keelschema::version
