/*
 * Runs the output parser over a table of action and output texts without starting the tool. The
 * rows cover the choice of marker by action, the rule that it occurs exactly once, and the removal
 * of a single trailing line feed.
 */
#include "keelkit/veilcrypt/veilcrypt.h"

#include <gtest/gtest.h>

namespace keelkit::veilcrypt {
namespace {

TEST(ParseVeilcryptOutput, Table) {
    // Stands for the log text ahead of the marker, which the parser must skip.
    const std::string prefix = "2024-05-01 10:00:00.123 veilcrypt[12:34] ";
    // An empty answer after the marker is a success, so ok is held apart from answer. The
    // "-Decrypt" and "-x" rows show that anything but the exact "-decrypt" looks for the encrypt
    // marker.
    struct Case {
        const char* name;
        std::string action;
        std::string output;
        bool ok;
        std::string answer;
    } cases[] = {
        {"plain", "-encrypt", prefix + "EncryptedString=QUJD\n", true, "QUJD"},
        {"no final newline", "-encrypt", prefix + "EncryptedString=QUJD", true, "QUJD"},
        {"only one newline removed", "-decrypt", prefix + "DecryptedString=a\n\n", true, "a\n"},
        {"empty answer", "-decrypt", prefix + "DecryptedString=\n", true, ""},
        {"lines before", "-encrypt", "warning\n" + prefix + "EncryptedString=QUJD\n", true, "QUJD"},
        {"no marker", "-encrypt", prefix + "Encryption failed\n", false, ""},
        {"empty output", "-decrypt", "", false, ""},
        {"marker twice", "-decrypt", prefix + "DecryptedString=x DecryptedString=y\n", false, ""},
        {"decrypt wants its own marker", "-decrypt", prefix + "EncryptedString=QUJD\n", false, ""},
        {"capital D selects the encrypt marker", "-Decrypt", prefix + "EncryptedString=QUJD\n",
         true, "QUJD"},
        {"other action selects the encrypt marker", "-x", prefix + "DecryptedString=QUJD\n", false,
         ""},
    };
    for (const auto& c : cases) {
        auto r = ParseVeilcryptOutput(c.action, c.output);
        EXPECT_EQ(!r.err, c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(r.value, c.answer) << c.name;
        } else {
            // Failing rows must carry this code, whether the marker is absent or repeated.
            EXPECT_TRUE(r.err.HasCode("ErrParseVeilcryptOutput")) << c.name << ": " << r.err.Text();
        }
    }
}

}  // namespace
}  // namespace keelkit::veilcrypt
