#include "sonar-version-probe/model/model.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sonar::model
