#include "sonar-version-probe/model/model.h"

#include <gtest/gtest.h>

#include <regex>

namespace sonar::model {
namespace {

TEST(GetSemanticVersion, KeepsAtMostThreeParts) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {{"1.2.3.4", "1.2.3"},    {"1.2", "1.2"}, {"", ""},
                 {"10.4.2.77", "10.4.2"}, {"1", "1"},     {"1..2.3", "1..2"},
                 {"1.2.3.", "1.2.3"}};
    for (const auto& c : cases) EXPECT_EQ(GetSemanticVersion(c.in), c.want) << c.in;
}

TEST(TransactionID, HeaderThenOwnThenFreshUUID) {
    auto req = keelkit::protocol::NewRequest();
    req.TransactionID = "own";
    EXPECT_EQ(TransactionID(req), "own");
    req.Headers.SetKeyValue("X-Request-Id", "");
    EXPECT_EQ(TransactionID(req), "own");
    req.Headers.SetKeyValue("X-Request-Id", "hdr");
    EXPECT_EQ(TransactionID(req), "hdr");
    req.Headers.clear();
    req.TransactionID.clear();
    std::string a = TransactionID(req);
    std::string b = TransactionID(req);
    std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    EXPECT_TRUE(std::regex_match(a, uuid)) << a;
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace sonar::model
