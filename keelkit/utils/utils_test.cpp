/*
 * Checks the checksum, error classification and transaction id helpers against fixed inputs and
 * answers. The classification table concentrates on texts with several matching words, where
 * precedence decides, and on texts that must reach the fallback. The header lookup is run on
 * different container shapes, because the template picks its branch from the value type at compile
 * time.
 */
#include "keelkit/utils/utils.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace keelkit::utils {
namespace {

TEST(Checksum, MD5InLowerCaseHex) {
    EXPECT_EQ(GetChecksum(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(GetChecksum("hello"), "5d41402abc4b2a76b9719d911017c592");
}

TEST(Checksum, ValidateMessage) {
    EXPECT_TRUE(ValidateMessage("anything", ""));
    EXPECT_TRUE(ValidateMessage("hello", "5d41402abc4b2a76b9719d911017c592"));
    // The same digest in capitals is refused, since the comparison is by exact text.
    EXPECT_FALSE(ValidateMessage("hello", "5D41402ABC4B2A76B9719D911017C592"));
    EXPECT_FALSE(ValidateMessage("hello!", "5d41402abc4b2a76b9719d911017c592"));
}

TEST(ErrorCodePair, Families) {
    struct Case {
        const char* text;
        ErrorCodePair pair;
    };
    // Rows with two codes or two families fix the precedence: AccessDenied wins over Diskfull,
    // FileSystem wins over Network even when it stands later in the text, and ProcessRunning wins
    // over InstallFailure. Reordering the tests in the function would break these rows.
    const Case cases[] = {
        {"FileSystem | Database | locked", {"FileSystem", "Database"}},
        {"FileSystem AccessDenied Diskfull", {"FileSystem", "AccessDenied"}},
        {"FileSystem: FileNotFound", {"FileSystem", "FileNotFound"}},
        {"Network FileSystem Diskfull", {"FileSystem", "Diskfull"}},
        {"FileSystem without code", {"Internal", "Operational"}},
        {"Network Proxy", {"Network", "Proxy"}},
        {"Network Proxy Connection", {"Network", "Connection"}},
        {"Network down", {"Internal", "Operational"}},
        {"Download ChecksumValidationFailed", {"Download", "ChecksumValidationFailed"}},
        {"Download timed out", {"Internal", "Operational"}},
        {"Internal InstallFailure ProcessRunning", {"Internal", "ProcessRunning"}},
        {"Internal FalseAlarm", {"Internal", "FalseAlarm"}},
        {"Internal", {"Internal", "Operational"}},
        {"filesystem network", {"Internal", "Operational"}},  // case-sensitive
        {"", {"Internal", "Operational"}},
    };
    for (const Case& c : cases) EXPECT_EQ(DetermineErrorCodePair(c.text), c.pair) << c.text;
}

TEST(TransactionID, FirstXRequestIdIgnoringCase) {
    std::map<std::string, std::string> single{{"Content-Type", "a"}, {"x-request-id", "txn-1"}};
    EXPECT_EQ(GetTransactionIDFromResponse(&single), "txn-1");
    // The value is a list here, so the lookup takes its loop branch and returns the first element.
    std::map<std::string, std::vector<std::string>> multi{{"X-Request-ID", {"first", "second"}}};
    EXPECT_EQ(GetTransactionIDFromResponse(&multi), "first");
    std::vector<std::pair<std::string, std::string>> none{{"X-Other", "x"}};
    EXPECT_EQ(GetTransactionIDFromResponse(&none), "");
    // The pointer needs a concrete type, as the template could not deduce Headers from a bare
    // nullptr.
    const std::map<std::string, std::string>* absent = nullptr;
    EXPECT_EQ(GetTransactionIDFromResponse(absent), "");
}

}  // namespace
}  // namespace keelkit::utils
