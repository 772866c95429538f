// The veilcrypt calling routine against the real tool and against fake tools.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "keelkit/veilcrypt/veilcrypt.h"
#include "tests/support/testutil/testutil.h"

namespace keelkit::veilcrypt {
namespace {

// Gives a test its own temporary root, against which the product's paths resolve, with the secrets
// written before the first call. A test then either installs the real tool below that root or
// points SetVeilcryptPath at a shell script that plays the tool.
class VeilcryptRoutine : public ::testing::Test {
  protected:
    void SetUp() override {
        root_.UseAsRoot();
        root_.WriteSecrets();
        SetVeilcryptPath("");
    }
    // The path is set through a free function and so lives outside the fixture; without the reset
    // it would still name the script of a finished test.
    void TearDown() override { SetVeilcryptPath(""); }

    // Installs the real tool at its product path below the root.
    void InstallRealTool() {
        // symlink() creates just the last path component, so the directory has to exist before the
        // link is made.
        root_.MakeDir("/opt/Velmora/tmptools");
        std::string target = root_.Abs(kVeilcryptToolPath);
        ASSERT_EQ(::symlink((std::string(VELMORA_BIN_DIR) + "/veilcrypt").c_str(), target.c_str()),
                  0);
    }

    testutil::TempRoot root_;
};

TEST_F(VeilcryptRoutine, DefaultPathIsBelowTheRoot) {
    EXPECT_EQ(VeilcryptPath(), root_.Dir() + "/opt/Velmora/tmptools/veilcrypt");
}

TEST_F(VeilcryptRoutine, RoundTripThroughTheRealTool) {
    InstallRealTool();
    // The shell characters and quotes must come through as plain data, and the line feed that ends
    // "abc\n" must survive. The last case is six bytes long, since two of its characters take two
    // bytes each in UTF-8.
    struct Case {
        const char* name;
        std::string plain;
    } cases[] = {
        {"credential", "pr0xy P@ss; $(id) `id` 'q' \"d\""},
        {"empty", ""},
        {"line feed at the end", "abc\n"},
        {"latin-1", "Gr\xc3\xbc\xc3\x9f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto enc = Veilcrypt("-encrypt", c.plain);
        ASSERT_FALSE(enc.err) << enc.err.Text();
        EXPECT_EQ(enc.value.find('\n'), std::string::npos);
        auto dec = Veilcrypt("-decrypt", enc.value);
        ASSERT_FALSE(dec.err) << dec.err.Text();
        EXPECT_EQ(dec.value, c.plain);
    }
}

TEST_F(VeilcryptRoutine, PlainTextHoldingTheMarkerIsAParseError) {
    InstallRealTool();
    // Encrypting works, since that answer is found by "EncryptedString=". The decrypted output
    // then holds "DecryptedString=" twice, once from the tool and once from this text, and is
    // refused like the "two markers" case in FakeTools.
    auto enc = Veilcrypt("-encrypt", "xDecryptedString=y");
    ASSERT_FALSE(enc.err) << enc.err.Text();
    auto dec = Veilcrypt("-decrypt", enc.value);
    ASSERT_TRUE(dec.err);
    EXPECT_TRUE(dec.err.HasCode("ErrParseVeilcryptOutput")) << dec.err.Text();
    EXPECT_EQ(dec.value, "");
}

TEST_F(VeilcryptRoutine, FakeTools) {
    // Text before the marker is dropped, on whichever stream it arrives, and so is the line feed
    // after the answer: "prefix EncryptedString=QUJD\n" gives "QUJD". A failed exit outranks a
    // good marker, as the "exit 1" case shows.
    struct Case {
        const char* name;
        const char* body;
        bool ok;
        std::string answer;  // the answer, or a part of the error text
    } cases[] = {
        {"marker on standard output", "echo \"prefix EncryptedString=QUJD\"", true, "QUJD"},
        {"prefix and marker split over both streams",
         "printf 'prefix ' >&2; printf 'EncryptedString=QUJD\\n'", true, "QUJD"},
        {"no marker", "echo 'Encryption failed' >&2", false, "ErrParseVeilcryptOutput"},
        {"no output", "true", false, "ErrParseVeilcryptOutput"},
        {"two markers", "echo 'EncryptedString=a' >&2; echo 'EncryptedString=b' >&2", false,
         "ErrParseVeilcryptOutput"},
        {"exit 1 with a marker", "echo 'EncryptedString=QUJD' >&2; exit 1", false, "exit status 1"},
        {"killed", "kill -9 $$", false, "killed"},
        // The answer is all that follows the marker: a long one comes whole,
        // one beyond the output bound is refused rather than cut.
        {"long answer", "printf 'EncryptedString='; head -c 1000000 /dev/zero | tr '\\0' A", true,
         std::string(1000000, 'A')},
        {"answer beyond the bound",
         "printf 'EncryptedString='; head -c 5000000 /dev/zero | tr '\\0' A", false,
         "ErrParseVeilcryptOutput"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetVeilcryptPath(root_.WriteScript("/fake/veilcrypt", c.body));
        auto r = Veilcrypt("-encrypt", "abc");
        EXPECT_EQ(!r.err, c.ok) << r.err.Text();
        if (c.ok) {
            // A plain comparison, so that a mismatch in the 1000000-byte answer prints its length
            // and not both strings.
            EXPECT_TRUE(r.value == c.answer) << r.value.size();
        } else {
            EXPECT_NE(r.err.Text().find(c.answer), std::string::npos) << r.err.Text();
            EXPECT_EQ(r.value, "");
        }
    }
}

TEST_F(VeilcryptRoutine, ArgumentsGoVerbatimWithoutAShell) {
    // The fake writes each argument on its own line and answers with a marker.
    SetVeilcryptPath(root_.WriteScript("/fake/veilcrypt",
                                       "printf '%s\\n' \"$@\" > \"$0.args\"; echo "
                                       "'DecryptedString=ok'"));
    std::string data = "a b; touch " + root_.Dir() + "/pwned $(touch " + root_.Dir() + "/pwned2)";
    auto r = Veilcrypt("-decrypt", data);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value, "ok");
    // printf repeats its format for each argument, so two lines mean two arguments: the spaces in
    // the data did not split it.
    EXPECT_EQ(root_.ReadFile("/fake/veilcrypt.args"), "-decrypt\n" + data + "\n");
    struct stat st {};
    EXPECT_NE(::stat((root_.Dir() + "/pwned").c_str(), &st), 0);
    EXPECT_NE(::stat((root_.Dir() + "/pwned2").c_str(), &st), 0);
}

TEST_F(VeilcryptRoutine, InputHoldingANulIsRefusedBeforeTheToolRuns) {
    // An argument ends at a NUL: the tool would see only the text before it
    // and answer the cipher of that prefix as if it were the whole.
    SetVeilcryptPath(
        root_.WriteScript("/fake/veilcrypt", "touch \"$0.ran\"; echo 'EncryptedString=QUJD'"));
    // The lengths are given because building a string from a bare literal stops at the first NUL:
    // "pass\0word" would shrink from 9 bytes to 4 and no longer hold a NUL.
    struct Case {
        const char* name;
        std::string action;
        std::string data;
    } cases[] = {
        {"in the data", "-encrypt", std::string("pass\0word", 9)},
        {"at the end of the data", "-decrypt", std::string("QUJD\0", 5)},
        {"in the action", std::string("-encrypt\0x", 10), "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Veilcrypt(c.action, c.data);
        ASSERT_TRUE(r.err);
        EXPECT_EQ(r.value, "");
        EXPECT_EQ(r.err.Text().find("word"), std::string::npos) << r.err.Text();
        struct stat st {};
        EXPECT_NE(::stat((root_.Dir() + "/fake/veilcrypt.ran").c_str(), &st), 0);
    }
}

TEST_F(VeilcryptRoutine, OutputReachesNoStreamOfOurs) {
    SetVeilcryptPath(root_.WriteScript(
        "/fake/veilcrypt", "echo 'out-secret'; echo 'err-secret DecryptedString=s3cr3t' >&2"));
    // The capture works on the file descriptors, so it also catches what a child process writes to
    // inherited streams.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto r = Veilcrypt("-decrypt", "abc");
    // Both captures end before the first assertion that can leave the test; otherwise the streams
    // would stay redirected for later tests.
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value, "s3cr3t");
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
}

TEST_F(VeilcryptRoutine, MissingToolIsAStartError) {
    auto r = Veilcrypt("-encrypt", "abc");  // nothing installed below the root
    ASSERT_TRUE(r.err);
    // Failing to start is a different error from running and answering without a marker, so the
    // parse code must be absent.
    EXPECT_FALSE(r.err.HasCode("ErrParseVeilcryptOutput")) << r.err.Text();
    EXPECT_EQ(r.err.Text().find("abc"), std::string::npos);
}

}  // namespace
}  // namespace keelkit::veilcrypt
