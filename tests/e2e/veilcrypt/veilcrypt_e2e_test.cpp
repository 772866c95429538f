// veilcrypt through its command line, against vectors made with python3
// (key derivation, code page conversion) and `openssl enc` (AES-256-CBC).
#include <gtest/gtest.h>

// GCC 12 reports a false maybe-uninitialized inside <regex> in sanitizer builds
// (clang has no such warning).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <string>
#include <vector>

#include "keelkit/platform/process.h"
#include "tests/support/testutil/testutil.h"

namespace {

using keelkit::platform::ProcessResult;
using keelkit::platform::ProcessSpec;
using keelkit::platform::RunProcess;

// VELMORA_BIN_DIR has to be a string literal supplied by the build, and the binary must exist
// there before the tests run.
const std::string kVeilcrypt = std::string(VELMORA_BIN_DIR) + "/veilcrypt";
// 32 hex digits make the 16 bytes of one AES block, the form that `openssl enc -iv` takes. The
// cipher texts can match only if veilcrypt starts its chain from the same block.
const std::string kZeroIv(32, '0');

// Runs one child process and hands back its exit code and both streams. A launch error is recorded
// with EXPECT, since ASSERT cannot be used in a function that returns a value, so callers carry on
// with r.value and their own checks run too.
ProcessResult RunTool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      std::optional<std::string> input = std::nullopt) {
    ProcessSpec cmdSpec;
    cmdSpec.argv = argv;
    cmdSpec.env = env;
    cmdSpec.stdinData = std::move(input);
    // The limit applies to each child separately, so a hung tool fails its test instead of
    // blocking the whole run.
    cmdSpec.timeout = std::chrono::seconds(30);
    auto r = RunProcess(cmdSpec);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
}

// Removes trailing CR and LF only; blanks stay. "QUJD\r\n" becomes "QUJD".
std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Each test gets a fresh fixture, hence its own root directory, secrets file and derived key. The
// openssl helpers work from keyHex_, while veilcrypt works from the secrets file, so a match shows
// that both arrived at the same key.
class Veilcrypt : public ::testing::Test {
  protected:
    void SetUp() override {
        // Must come first: the key below is derived from the password returned here.
        secrets_ = root_.WriteSecrets();
        env_ = root_.ChildEnv();
        // Independent key: md5(P) || md5(base64(P)).
        auto key = RunTool(
            {"python3", "-c",
             "import sys,hashlib,base64;p=sys.stdin.buffer.read();"
             "print((hashlib.md5(p).digest()+hashlib.md5(base64.b64encode(p)).digest()).hex())"},
            env_, secrets_.VeilcryptPassword);
        // ASSERT in SetUp stops the test body from running, as no comparison would mean anything
        // without a key.
        ASSERT_EQ(key.exitCode, 0) << key.err;
        keyHex_ = Trim(key.out);
        // Two MD5 digests of 16 bytes give the 32 bytes of an AES-256 key, which is 64 hex digits.
        // The newline that print adds would make it 65, hence the Trim.
        ASSERT_EQ(keyHex_.size(), 64u);
    }

    // A fixed password in place of the random one, for cases whose outcome
    // depends on the key.
    void UsePassword(const std::string& password) {
        // The password goes into the JSON unescaped, so it must not contain quotes or backslashes.
        // secrets_ and keyHex_ keep their old values, so OpenSslEncrypt and OpenSslDecrypt no
        // longer match the tool after this call.
        root_.WriteFile(keelkit::platform::kSecretsFile,
                        R"({"VeilcryptPassword": ")" + password + "\"}", 0600);
    }

    ProcessResult Tool(const std::vector<std::string>& args) {
        std::vector<std::string> argv{kVeilcrypt};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunTool(argv, env_);
    }

    // The one result line: checks the stream layout and answers the text after the marker.
    std::string ResultOf(const ProcessResult& r, const std::string& marker) {
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "");
        // The whole of stderr must match, so an extra log line before the result is a failure.
        // [\s\S]* also accepts line feeds inside the text, and being greedy it leaves just the
        // final one to the tool's line end: a result of "a\nb\n" followed by that line end comes
        // back as "a\nb\n".
        static const std::regex kLine(
            R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} veilcrypt\[\d+:\d+\] ([A-Za-z]+String=)([\s\S]*)\n$)");
        std::smatch m;
        if (!std::regex_match(r.err, m, kLine)) {
            ADD_FAILURE() << "unexpected output: " << r.err;
            return {};
        }
        EXPECT_EQ(m[1].str(), marker);
        return m[2].str();
    }

    // Windows-1252 bytes of a UTF-8 text (python3's codec).
    std::string Cp1252(const std::string& utf8) {
        // The buffer streams carry raw bytes, so neither the locale nor newline handling can alter
        // the text. U+20AC, for example, comes out as the single byte 0x80.
        auto r =
            RunTool({"python3", "-c",
                     "import sys;sys.stdout.buffer.write(sys.stdin.buffer.read().decode('utf-8')"
                     ".encode('cp1252'))"},
                    env_, utf8);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    }

    // With -K the key is used as given, so there is no passphrase derivation and no salt header in
    // the output. -A keeps the base64 on one line, and openssl applies its default PKCS#7 padding.
    std::string OpenSslEncrypt(const std::string& bytes) {
        auto r = RunTool(
            {"openssl", "enc", "-aes-256-cbc", "-K", keyHex_, "-iv", kZeroIv, "-base64", "-A"},
            env_, bytes);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return Trim(r.out);
    }

    std::string OpenSslDecrypt(const std::string& base64) {
        auto r = RunTool({"openssl", "enc", "-d", "-aes-256-cbc", "-K", keyHex_, "-iv", kZeroIv,
                          "-base64", "-A"},
                         env_, base64 + "\n");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // Not trimmed, unlike the encrypt side: a line feed at the end may belong to the plain
        // text.
        return r.out;
    }

    testutil::TempRoot root_;
    keelkit::platform::Secrets secrets_;
    std::vector<std::string> env_;
    // Belongs to the password written in SetUp, as hex for openssl's -K.
    std::string keyHex_;
};

TEST_F(Veilcrypt, EncryptsLikeOpenSslAndDecryptsBack) {
    struct Case {
        const char* name;
        std::string plain;
        std::string roundTrip;  // what decrypting our cipher text gives
    } cases[] = {
        {"ascii", "proxy-user@example.com", "proxy-user@example.com"},
        {"one block", "0123456789abcdef", "0123456789abcdef"},
        {"two blocks", "0123456789abcdef0123456789ABCDEF", "0123456789abcdef0123456789ABCDEF"},
        {"blanks and quotes", " a \"b\" 'c' $HOME ", " a \"b\" 'c' $HOME "},
        {"latin-1", "caf\xc3\xa9 \xc3\xbf\xc3\x9f", "caf\xc3\xa9 \xc3\xbf\xc3\x9f"},
        // The euro sign goes out as 0x80 and comes back as U+0080.
        {"windows-1252", "\xe2\x82\xac 5", "\xc2\x80 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string cipher = ResultOf(Tool({"-encrypt", c.plain}), "EncryptedString=");
        // The tool takes UTF-8 on its command line but encrypts Windows-1252 bytes, so openssl has
        // to be fed the converted text.
        EXPECT_EQ(cipher, OpenSslEncrypt(Cp1252(c.plain)));
        EXPECT_EQ(OpenSslDecrypt(cipher), Cp1252(c.plain));
        // Decryption reads the bytes as ISO-8859-1, not Windows-1252. The two agree on 0xE9, so
        // "é" survives, but differ on 0x80, which is why roundTrip is kept apart from plain.
        EXPECT_EQ(ResultOf(Tool({"-decrypt", cipher}), "DecryptedString="), c.roundTrip);
        // Deterministic: the same text gives the same cipher text.
        EXPECT_EQ(ResultOf(Tool({"-encrypt", c.plain}), "EncryptedString="), cipher);
    }
}

TEST_F(Veilcrypt, SixteenAsciiBytesGiveFortyFourCharacters) {
    std::string cipher = ResultOf(Tool({"-encrypt", "ABCDEFGHIJKLMNOP"}), "EncryptedString=");
    // A full block still gets a whole block of padding: 16 + 16 = 32 bytes. Base64 turns these
    // into 11 groups of 4, and as 32 = 10 * 3 + 2, the last group ends in one '='.
    EXPECT_EQ(cipher.size(), 44u);
    EXPECT_EQ(cipher.back(), '=');
}

TEST_F(Veilcrypt, DecryptsWhatOpenSslWrote) {
    // Stored bytes of every length around the block size, read as ISO-8859-1.
    struct Case {
        const char* name;
        // Handed to openssl as they stand, without Cp1252(). Lengths 15, 16 and 17 need 1, 16 and
        // 15 bytes of padding, the extremes on either side of a block boundary.
        std::string bytes;
        std::string text;  // UTF-8
    } cases[] = {
        {"ascii", "legacy proxy password", "legacy proxy password"},
        {"one byte", "x", "x"},
        {"fifteen bytes", std::string(15, 'a'), std::string(15, 'a')},
        {"sixteen bytes", std::string(16, 'b'), std::string(16, 'b')},
        {"seventeen bytes", std::string(17, 'c'), std::string(17, 'c')},
        {"thirty-two bytes", std::string(32, 'd'), std::string(32, 'd')},
        {"high bytes", "\x80\x9f\xa0\xe9\xff", "\xc2\x80\xc2\x9f\xc2\xa0\xc3\xa9\xc3\xbf"},
        {"line feed inside", "a\nb\n", "a\nb\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string cipher = OpenSslEncrypt(c.bytes);
        EXPECT_EQ(ResultOf(Tool({"-decrypt", cipher}), "DecryptedString="), c.text);
    }
}

TEST_F(Veilcrypt, EmptyTextBothWays) {
    // Padding alone would fill a block, yet an empty text is expected to give an empty cipher
    // text, and the marker is still printed.
    EXPECT_EQ(ResultOf(Tool({"-encrypt", ""}), "EncryptedString="), "");
    EXPECT_EQ(ResultOf(Tool({"-decrypt", ""}), "DecryptedString="), "");
}

TEST_F(Veilcrypt, ExtraArgumentsAreIgnored) {
    // Only the first argument after the option is data; the others are neither joined to it nor
    // rejected.
    EXPECT_EQ(ResultOf(Tool({"-encrypt", "abc", "def", "ghi"}), "EncryptedString="),
              OpenSslEncrypt("abc"));
}

TEST_F(Veilcrypt, Usage) {
    auto r = Tool({"-h"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    // The usage text names ./veilcrypt although the test starts the tool by its full path, so that
    // name is fixed and not taken from argv[0].
    std::regex usage(
        R"(^\S+ \S+ veilcrypt\[\d+:\d+\] \./veilcrypt -h\n\S+ \S+ veilcrypt\[\d+:\d+\] \./veilcrypt -encrypt\|-decrypt <data>\n$)");
    EXPECT_TRUE(std::regex_match(r.err, usage)) << r.err;
}

TEST_F(Veilcrypt, WrongOptionsWriteNothing) {
    // Options are case-sensitive and need their dash, and -h counts only when it stands alone.
    // Anything else ends silently with exit code 0.
    std::vector<std::vector<std::string>> cases = {
        {},
        {"-h", "x"},
        {"-encrypt"},
        {"-decrypt"},
        {"-ENCRYPT", "abc"},
        {"-Decrypt", "abc"},
        {"encrypt", "abc"},
        {"-x"},
        {"-x", "abc"},
    };
    for (const auto& args : cases) {
        auto r = Tool(args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "") << (args.empty() ? "" : args[0]);
    }
}

TEST_F(Veilcrypt, FailedOperationsWriteNoResultLine) {
    // The junk block decrypts to a last byte of 0xb9 under this password (a
    // random one would give valid padding about once in 256 runs).
    UsePassword("Ab8xLoHa3dSkSj5fXrNoAqPnGo242937");
    // Each case stops at a different step. QUJD is valid base64 but decodes to 3 bytes, while the
    // next one decodes to 16 and so reaches the padding check, where the last byte must be 1 to 16
    // and 0xb9 is 185.
    std::vector<std::vector<std::string>> cases = {
        {"-decrypt", "not base64!"},
        {"-decrypt", "QUJD"},                      // not a whole block
        {"-decrypt", "AAAAAAAAAAAAAAAAAAAAAA=="},  // junk padding
        {"-encrypt", "\xe4\xb8\xad"},              // outside Windows-1252
        {"-encrypt", "\xff\xfe"},                  // not UTF-8
    };
    for (const auto& args : cases) {
        auto r = Tool(args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "");
        // The exit code is 0 even on failure, so stderr alone tells the outcomes apart. "String="
        // covers the markers of both directions.
        EXPECT_EQ(r.err.find("String="), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("failed"), std::string::npos) << r.err;
    }
}

TEST_F(Veilcrypt, WrongPasswordIsAFailureNotAText) {
    // Fixed passwords: with these two the wrong key yields bad padding (random
    // ones would pass the padding check about once in 256 runs).
    UsePassword("Ab8xLoHa3dSkSj5fXrNoAqPnGo242937");
    std::string cipher = ResultOf(Tool({"-encrypt", "secret value"}), "EncryptedString=");
    // Takes effect at once because every Tool call starts a new process that reads the secrets
    // file again.
    UsePassword("Zz8sQaWp9wAgWo2jBqSgKfGsHz438734");
    auto r = Tool({"-decrypt", cipher});
    EXPECT_EQ(r.err.find("DecryptedString="), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Decryption failed"), std::string::npos) << r.err;
}

TEST_F(Veilcrypt, SecretsFileProblemsFailClearly) {
    const std::string path = root_.Abs(keelkit::platform::kSecretsFile);
    struct Case {
        const char* name;
        // Run in table order on the same file: the first case deletes it, and the next ones write
        // it anew.
        std::function<void()> prepare;
        const char* expect;
    } cases[] = {
        {"missing", [&] { ::unlink(path.c_str()); }, "missing"},
        {"readable by others",
         [&] { root_.WriteFile(keelkit::platform::kSecretsFile, "{}", 0644); }, "0600"},
        {"no password",
         [&] {
             // Mode 0600 and well-formed JSON leave the absent key as the one thing to complain
             // about.
             root_.WriteFile(keelkit::platform::kSecretsFile, R"({"KeyStorePassword": "x"})", 0600);
         },
         "VeilcryptPassword"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        for (const char* action : {"-encrypt", "-decrypt"}) {
            // "abc" is not a complete base64 group, yet -decrypt too must report the secrets
            // problem.
            auto r = Tool({action, "abc"});
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err.find("String="), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
        }
    }
}

}  // namespace
