/*
 * Checks the sealing code against Node's crypto module in both directions, then probes its edge
 * cases without outside help. The interop tests turn a shared case list into hex inside JSON, run
 * it through a node child process and match the replies by index, so order must be kept on both
 * sides. Keys and plain texts come from a fixed formula and repeat from run to run, while nonces
 * are random. The interop tests need node on the PATH.
 */
#include "keelkit/encoding/aes/aes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "keelkit/encoding/hex/hex.h"

namespace keelkit::aes {
namespace {

namespace fs = std::filesystem;

// Runs argv with `input` on standard input and returns its standard output;
// a non-zero exit fails the test.
std::string RunTool(const std::vector<std::string>& argv, const std::string& input) {
    // A writable array, because mkdtemp replaces the X characters in place and returns a pointer
    // into it.
    char tmpl[] = "/tmp/aes-test-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    EXPECT_NE(dir, nullptr);
    fs::path in = fs::path(dir) / "in", out = fs::path(dir) / "out";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child opens it.
    std::ofstream(in, std::ios::binary) << input;
    pid_t pid = fork();
    if (pid == 0) {
        int i = open(in.c_str(), O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The child leaves through _exit so that it does not run the parent's exit handlers or
        // flush its copied buffers. Codes 126 and 127 both trip the exit status check below.
        if (i < 0 || o < 0) _exit(126);
        // Standard input and output are regular files, so the parent can wait for the exit before
        // reading without either side blocking on a full pipe.
        dup2(i, 0);
        dup2(o, 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the arguments by this null pointer.
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::stringstream ss;
    ss << std::ifstream(out, std::ios::binary).rdbuf();
    // The output has to be read before the directory goes.
    fs::remove_all(dir);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0] << " failed";
    return ss.str();
}

// Deterministic despite its name: the same length and seed give the same bytes. Seed 1 starts with
// 131, then (131 + 7919) & 0xFF = 114.
std::string RandomBytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((seed * 131 + i * 7919 + (i >> 3)) & 0xFF);
    return s;
}

// The length doubles as the seed, so repeated calls for one size agree, and the 16, 24 and 32 byte
// keys already differ in their first byte (48, 72, 96).
std::string Key(std::size_t n) { return RandomBytes(n, static_cast<unsigned>(n)); }

// Node's crypto module: seals every case (as the stored hex form) or opens it.
constexpr const char* kNodeScript = R"JS(
const crypto = require('crypto');
const mode = process.argv[1];
const cases = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const out = cases.map(c => {
  const key = Buffer.from(c.key, 'hex');
  const alg = 'aes-' + key.length * 8 + '-gcm';
  if (mode === 'seal') {
    const nonce = crypto.randomBytes(12);
    const ci = crypto.createCipheriv(alg, key, nonce);
    const body = Buffer.concat([ci.update(Buffer.from(c.data, 'hex')), ci.final()]);
    return Buffer.concat([nonce, body, ci.getAuthTag()]).toString('hex');
  }
  const v = Buffer.from(c.data, 'hex');
  const de = crypto.createDecipheriv(alg, key, v.subarray(0, 12));
  de.setAuthTag(v.subarray(v.length - 16));
  return Buffer.concat([de.update(v.subarray(12, v.length - 16)), de.final()]).toString('hex');
});
process.stdout.write(JSON.stringify(out));
)JS";

// Both fields hold raw bytes; they become hex only when put into the JSON request, since JSON
// strings cannot carry arbitrary bytes.
struct Case {
    std::string key;
    std::string plain;
};

// Three key sizes times seven lengths give 21 cases. Lengths 15, 16 and 17 straddle the AES block
// size, and 0 covers an empty body.
std::vector<Case> InteropCases() {
    std::vector<Case> cases;
    for (std::size_t keyLen : {16, 24, 32}) {
        for (std::size_t n : {0, 1, 15, 16, 17, 200, 4096})
            cases.push_back({Key(keyLen), RandomBytes(n, 3 * n + 1)});
    }
    return cases;
}

TEST(AesGcm, OpensValuesSealedByNode) {
    auto cases = InteropCases();
    nlohmann::json req = nlohmann::json::array();
    for (const auto& c : cases)
        req.push_back({{"key", hex::Encode(c.key)}, {"data", hex::Encode(c.plain)}});
    // With -e there is no script path, so the mode word arrives as process.argv[1].
    auto sealed = nlohmann::json::parse(RunTool({"node", "-e", kNodeScript, "seal"}, req.dump()));
    // Stops the test on a short reply, before the loop indexes both lists together.
    ASSERT_EQ(sealed.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto raw = hex::Decode(sealed[i].get<std::string>());
        ASSERT_FALSE(raw.err);
        EXPECT_EQ(raw.value.size(), cases[i].plain.size() + 28);
        auto opened = Decrypt(raw.value, cases[i].key);
        ASSERT_FALSE(opened.err) << "case " << i << ": " << opened.err.Text();
        EXPECT_EQ(opened.value, cases[i].plain);

        // A value from Node with a damaged tag is refused.
        std::string bad = raw.value;
        // The last byte belongs to the tag, and flipping a bit is certain to change it, which
        // writing a fixed value would not be.
        bad.back() = static_cast<char>(bad.back() ^ 0x01);
        auto refused = Decrypt(bad, cases[i].key);
        EXPECT_TRUE(refused.err);
        EXPECT_TRUE(refused.value.empty());
    }
}

TEST(AesGcm, NodeOpensOurValues) {
    auto cases = InteropCases();
    nlohmann::json req = nlohmann::json::array();
    for (const auto& c : cases) {
        auto sealed = Encrypt(c.plain, c.key);
        ASSERT_FALSE(sealed.err) << sealed.err.Text();
        std::string stored = hex::Encode(sealed.value);
        // Hex doubles the sealed length: 2 * (n + 28), so a 16-byte text is stored as 88
        // characters.
        EXPECT_EQ(stored.size(), 2 * c.plain.size() + 56);
        req.push_back({{"key", hex::Encode(c.key)}, {"data", stored}});
    }
    // Node's final() throws on a tag mismatch, which ends the script with a non-zero exit that
    // RunTool reports.
    auto opened = nlohmann::json::parse(RunTool({"node", "-e", kNodeScript, "open"}, req.dump()));
    ASSERT_EQ(opened.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(opened[i].get<std::string>(), hex::Encode(cases[i].plain)) << "case " << i;
    }
}

TEST(AesGcm, EmptyTextSealsToNonceAndTag) {
    auto sealed = Encrypt("", Key(32));
    ASSERT_FALSE(sealed.err);
    EXPECT_EQ(sealed.value.size(), 28u);
    EXPECT_EQ(hex::Encode(sealed.value).size(), 56u);
    auto opened = Decrypt(sealed.value, Key(32));
    ASSERT_FALSE(opened.err);
    EXPECT_EQ(opened.value, "");
}

// Key and text are the same in both calls, so only the nonce can make the results differ; the
// first 12 bytes are compared to show that it does.
TEST(AesGcm, FreshNonceEachSealing) {
    auto a = Encrypt("proxy-password", Key(32));
    auto b = Encrypt("proxy-password", Key(32));
    ASSERT_FALSE(a.err);
    ASSERT_FALSE(b.err);
    EXPECT_NE(a.value, b.value);
    EXPECT_NE(a.value.substr(0, 12), b.value.substr(0, 12));
    EXPECT_EQ(Decrypt(a.value, Key(32)).value, "proxy-password");
    EXPECT_EQ(Decrypt(b.value, Key(32)).value, "proxy-password");
}

TEST(AesGcm, ShortValues) {
    std::string base = Encrypt("", Key(32)).value;
    // The full 28-byte value is valid, so each shorter prefix must fail. The error changes between
    // 11 bytes, where the nonce is incomplete, and 12, where only the tag is.
    for (std::size_t n = 0; n < 28; ++n) {
        auto r = Decrypt(base.substr(0, n), Key(32));
        ASSERT_TRUE(r.err) << n;
        EXPECT_TRUE(r.value.empty());
        if (n < 12) {
            EXPECT_TRUE(r.err.Is(ErrCiphertextTooShort)) << n;
            EXPECT_EQ(r.err.Text(), "ErrCiphertextTooShort");
        } else {
            EXPECT_FALSE(r.err.Is(ErrCiphertextTooShort)) << n;
            EXPECT_TRUE(r.err.Contains("authentication failed")) << r.err.Text();
        }
    }
}

TEST(AesGcm, AnyChangedByteOrOtherKeyFails) {
    const std::string secret = "registration-token";
    auto sealed = Encrypt(secret, Key(32));
    ASSERT_FALSE(sealed.err);
    // The 18-byte secret seals to 46 bytes, so the loop damages the nonce (0 to 11), the
    // ciphertext (12 to 29) and the tag (30 to 45) in turn.
    for (std::size_t i = 0; i < sealed.value.size(); ++i) {
        std::string bad = sealed.value;
        bad[i] = static_cast<char>(bad[i] ^ 0x80);
        auto r = Decrypt(bad, Key(32));
        EXPECT_TRUE(r.err) << "byte " << i;
        EXPECT_TRUE(r.value.empty());
    }
    std::string otherKey = Key(32);
    // The altered key keeps its valid length, so it passes the size check and is refused by the
    // tag check.
    otherKey[0] = static_cast<char>(otherKey[0] ^ 1);
    auto r = Decrypt(sealed.value, otherKey);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.value.empty());
    // The error text must not leak the plain text.
    EXPECT_EQ(r.err.Text().find(secret), std::string::npos);
    // Truncated by one byte (part of the tag missing).
    EXPECT_TRUE(Decrypt(sealed.value.substr(0, sealed.value.size() - 1), Key(32)).err);
}

TEST(AesGcm, BadKeySizeFailsBeforeAnythingElse) {
    for (std::size_t n : {0, 1, 15, 20, 31, 33, 64}) {
        auto s = Encrypt("x", Key(n));
        EXPECT_TRUE(s.err) << n;
        EXPECT_TRUE(s.value.empty());
        // The key is checked before the length of the value.
        auto o = Decrypt("short", Key(n));
        ASSERT_TRUE(o.err) << n;
        // The 5-byte value is under the nonce length too, so this error would appear if the two
        // checks in Decrypt were swapped.
        EXPECT_FALSE(o.err.Is(ErrCiphertextTooShort));
        EXPECT_TRUE(o.err.Contains("invalid key size")) << o.err.Text();
    }
}

}  // namespace
}  // namespace keelkit::aes
