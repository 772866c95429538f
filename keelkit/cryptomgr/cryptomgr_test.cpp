#include "keelkit/cryptomgr/cryptomgr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keelkit/cryptomgr/pem.h"
#include "keelkit/encoding/base64/base64.h"

namespace keelkit::cryptomgr {
namespace {

namespace fs = std::filesystem;

// Test-only key-store password (16 characters, like the installation setting).
const std::string kPassword = "Tq7-keystore-pw!";
// testdata/fixture_key.pem is a fixed key stored under this password.
const std::string kFixturePassword = "pw-0123456789abc";

std::string ReadAll(const fs::path& p) {
    std::stringstream ss;
    ss << std::ifstream(p, std::ios::binary).rdbuf();
    return ss.str();
}

void WriteAll(const fs::path& p, std::string_view data) {
    std::ofstream(p, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
}

struct Ran {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs argv (no shell) in `dir` with standard input from `input`.
Ran RunTool(const fs::path& dir, const std::vector<std::string>& argv,
            std::string_view input = {}) {
    static int seq = 0;
    std::string tag = std::to_string(++seq);
    fs::path in = dir / ("stdin" + tag), out = dir / ("stdout" + tag), err = dir / ("stderr" + tag);
    WriteAll(in, input);
    pid_t pid = fork();
    if (pid == 0) {
        int i = open(in.c_str(), O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (i < 0 || o < 0 || e < 0 || chdir(dir.c_str()) != 0) _exit(126);
        dup2(i, 0);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Ran r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    return r;
}

std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + 11) & 0xFF);
    return s;
}

std::string Unbase64(std::string_view text) {
    auto r = base64::Decode(text);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
}

// One generated key pair shared by the tests (generation costs ~100 ms).
class KeyManagerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        mgr_ = GetRSA(Config{kPassword});
        ASSERT_FALSE(mgr_->GenerateKeys());
        auto priv = mgr_->EncodePrivateKey();
        auto pub = mgr_->EncodePublicKey();
        ASSERT_FALSE(priv.err) << priv.err.Text();
        ASSERT_FALSE(pub.err) << pub.err.Text();
        privPem_ = priv.value;
        pubPem_ = pub.value;
    }
    static void TearDownTestSuite() { mgr_.reset(); }

    void SetUp() override {
        char tmpl[] = "/tmp/cryptomgr-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    Ran OpenSsl(std::vector<std::string> args, std::string_view input = {}) {
        args.insert(args.begin(), "openssl");
        return RunTool(dir_, args, input);
    }

    // The public key in the SubjectPublicKeyInfo form the openssl tools take.
    void WriteSpki(const std::string& pkcs1Pem) {
        WriteAll(dir_ / "pub.pem", pkcs1Pem);
        auto r =
            OpenSsl({"rsa", "-RSAPublicKey_in", "-in", "pub.pem", "-pubout", "-out", "spki.pem"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    // Our private key text turned into an unencrypted key file by openssl alone.
    void WritePlainKey() {
        WriteAll(dir_ / "key.pem", privPem_);
        auto r =
            OpenSsl({"rsa", "-in", "key.pem", "-passin", "pass:" + kPassword, "-out", "plain.pem"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    static inline std::shared_ptr<CryptoMgr> mgr_;
    static inline std::string privPem_;
    static inline std::string pubPem_;
    fs::path dir_;
};

TEST_F(KeyManagerTest, PrivateKeyTextLayout) {
    std::vector<std::string> lines;
    std::istringstream in(privPem_);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(privPem_.back(), '\n');
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "-----BEGIN RSA PRIVATE KEY-----");
    EXPECT_EQ(lines[1], "Proc-Type: 4,ENCRYPTED");
    ASSERT_EQ(lines[2].rfind("DEK-Info: AES-256-CBC,", 0), 0u) << lines[2];
    std::string iv = lines[2].substr(std::string("DEK-Info: AES-256-CBC,").size());
    EXPECT_EQ(iv.size(), 32u);
    EXPECT_EQ(iv.find_first_not_of("0123456789abcdef"), std::string::npos) << iv;
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines.back(), "-----END RSA PRIVATE KEY-----");
    for (std::size_t i = 4; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u) << i;
    EXPECT_LE(lines[lines.size() - 2].size(), 64u);

    // Public key: bare PKCS#1 block.
    EXPECT_EQ(pubPem_.rfind("-----BEGIN RSA PUBLIC KEY-----\nMII", 0), 0u);
    EXPECT_EQ(pubPem_.find("Proc-Type"), std::string::npos);
}

// openssl decrypts our key text with the password (its own PEM reader), and
// on a second, fully independent road: the key derived by `openssl enc -P`,
// the body decrypted by `openssl enc -d`, the result read as PKCS#8. Both
// yield the public key that we wrote.
TEST_F(KeyManagerTest, OpenSslReadsOurPrivateKey) {
    WritePlainKey();
    auto pub = OpenSsl({"rsa", "-in", "plain.pem", "-RSAPublicKey_out"});
    ASSERT_EQ(pub.exitCode, 0) << pub.err;
    EXPECT_EQ(pub.out, pubPem_);
    auto check = OpenSsl({"rsa", "-in", "plain.pem", "-check", "-noout"});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    auto bits = OpenSsl({"rsa", "-in", "plain.pem", "-text", "-noout"});
    EXPECT_NE(bits.out.find("Private-Key: (2048 bit, 2 primes)"), std::string::npos);
    EXPECT_NE(bits.out.find("publicExponent: 65537"), std::string::npos);

    auto decoded = pem::Decode(privPem_);
    ASSERT_TRUE(decoded);
    std::string ivHex =
        std::string(*decoded->block.Header("DEK-Info")).substr(std::string("AES-256-CBC,").size());
    auto derive = OpenSsl({"enc", "-aes-256-cbc", "-md", "md5", "-pass", "pass:" + kPassword, "-S",
                           ivHex.substr(0, 16), "-P"});
    ASSERT_EQ(derive.exitCode, 0) << derive.err;
    auto keyAt = derive.out.find("key=");
    ASSERT_NE(keyAt, std::string::npos) << derive.out;
    std::string aesKey = derive.out.substr(keyAt + 4, 64);
    WriteAll(dir_ / "body.bin", decoded->block.bytes);
    auto dec = OpenSsl({"enc", "-d", "-aes-256-cbc", "-K", aesKey, "-iv", ivHex, "-in", "body.bin",
                        "-out", "p8.der"});
    ASSERT_EQ(dec.exitCode, 0) << dec.err;
    // `openssl pkcs8` without -topk8 only takes PKCS#8 input.
    auto p8 =
        OpenSsl({"pkcs8", "-inform", "DER", "-nocrypt", "-in", "p8.der", "-out", "p8plain.pem"});
    ASSERT_EQ(p8.exitCode, 0) << p8.err;
    auto pub2 = OpenSsl({"rsa", "-in", "p8plain.pem", "-RSAPublicKey_out"});
    EXPECT_EQ(pub2.out, pubPem_);
    auto asn1 = OpenSsl({"asn1parse", "-inform", "DER", "-in", "p8.der"});
    EXPECT_NE(asn1.out.find("rsaEncryption"), std::string::npos) << asn1.out;

    auto wrong = OpenSsl({"rsa", "-in", "key.pem", "-passin", "pass:not-the-password", "-noout"});
    EXPECT_NE(wrong.exitCode, 0);
}

// A key made by openssl, wrapped in our stored form by openssl tools, loads.
TEST_F(KeyManagerTest, LoadsKeyWrappedByOpenSsl) {
    ASSERT_EQ(OpenSsl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                       "gen.pem"})
                  .exitCode,
              0);
    ASSERT_EQ(OpenSsl({"pkcs8", "-topk8", "-nocrypt", "-in", "gen.pem", "-outform", "DER", "-out",
                       "gen.der"})
                  .exitCode,
              0);
    const std::string ivHex =
        "00112233445566778899AABBCCDDEEFF";  // upper case, as openssl writes it
    auto derive = OpenSsl({"enc", "-aes-256-cbc", "-md", "md5", "-pass", "pass:" + kPassword, "-S",
                           ivHex.substr(0, 16), "-P"});
    std::string aesKey = derive.out.substr(derive.out.find("key=") + 4, 64);
    auto enc = OpenSsl(
        {"enc", "-aes-256-cbc", "-K", aesKey, "-iv", ivHex, "-in", "gen.der", "-out", "gen.enc"});
    ASSERT_EQ(enc.exitCode, 0) << enc.err;
    auto b64 = OpenSsl({"base64", "-in", "gen.enc"});
    std::string text =
        "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC," + ivHex +
        "\n\n" + b64.out + "-----END RSA PRIVATE KEY-----\n";

    auto mgr = GetRSA(Config{kPassword});
    ASSERT_FALSE(mgr->LoadPrivateKey(text)) << mgr->LoadPrivateKey(text).Text();
    auto pub = OpenSsl({"rsa", "-in", "gen.pem", "-RSAPublicKey_out"});
    EXPECT_EQ(mgr->EncodePublicKey().value, pub.out);
}

TEST_F(KeyManagerTest, OpenSslVerifiesOurSignatures) {
    WriteSpki(pubPem_);
    WritePlainKey();
    const std::string data = "{\"endpointId\":\"e-1\",\"body\":\"" + std::string(3000, 'z') + "\"}";
    WriteAll(dir_ / "data.txt", data);
    auto sig = mgr_->SignData(data, privPem_);
    ASSERT_FALSE(sig.err) << sig.err.Text();
    EXPECT_EQ(Unbase64(sig.value).size(), 256u);
    WriteAll(dir_ / "sig.bin", Unbase64(sig.value));
    auto ok =
        OpenSsl({"dgst", "-sha256", "-verify", "spki.pem", "-signature", "sig.bin", "data.txt"});
    EXPECT_EQ(ok.exitCode, 0) << ok.out << ok.err;
    EXPECT_NE(ok.out.find("Verified OK"), std::string::npos);

    // PKCS#1 v1.5 is deterministic: same signature as openssl's own.
    auto theirs = OpenSsl({"dgst", "-sha256", "-sign", "plain.pem", "data.txt"});
    ASSERT_EQ(theirs.exitCode, 0) << theirs.err;
    EXPECT_EQ(base64::Encode(theirs.out), sig.value);
    EXPECT_EQ(mgr_->SignData(data, privPem_).value, sig.value);

    WriteAll(dir_ / "data2.txt", data + " ");
    auto bad =
        OpenSsl({"dgst", "-sha256", "-verify", "spki.pem", "-signature", "sig.bin", "data2.txt"});
    EXPECT_NE(bad.exitCode, 0);
}

TEST_F(KeyManagerTest, VerifiesSignatures) {
    const std::string data = "message body";
    std::string sig = mgr_->SignData(data, privPem_).value;
    EXPECT_FALSE(mgr_->VerifyDataWithPublicKeyString(sig, data, pubPem_));
    EXPECT_TRUE(mgr_->VerifyDataWithPublicKeyString(sig, data + ".", pubPem_));
    EXPECT_TRUE(mgr_->VerifyDataWithPublicKeyString(sig, "", pubPem_));

    auto pub = mgr_->PublicKeyInstance(pubPem_);
    ASSERT_FALSE(pub.err);
    EXPECT_FALSE(mgr_->VerifyDataWithPublicKeyInstance(sig, data, pub.value));
    std::string tampered = Unbase64(sig);
    tampered[100] = static_cast<char>(tampered[100] ^ 4);
    EXPECT_TRUE(mgr_->VerifyDataWithPublicKeyInstance(base64::Encode(tampered), data, pub.value));

    auto priv = mgr_->PrivateKeyInstance(privPem_);
    ASSERT_FALSE(priv.err);
    struct {
        KeyValue key;
        const char* want;
    } bad[] = {{KeyValue{}, "Invalid public key"},
               {PublicKey{}, "Invalid public key"},
               {priv.value, "Invalid public key"}};
    for (const auto& c : bad)
        EXPECT_EQ(mgr_->VerifyDataWithPublicKeyInstance(sig, data, c.key).Text(), c.want);

    auto badSig = mgr_->VerifyDataWithPublicKeyInstance("!!notbase64", data, pub.value);
    EXPECT_TRUE(badSig.Contains("Failed to decode signature, ")) << badSig.Text();
    auto badKey = mgr_->VerifyDataWithPublicKeyString(sig, data, "no key here");
    EXPECT_EQ(badKey.Text(),
              "Invalid public key, failed to decode PEM block containing public key");
}

// Encrypted by openssl with our public key (OAEP, SHA-256 digest and MGF1),
// decrypted by us; and the other way round, block by block.
TEST_F(KeyManagerTest, OaepInteropWithOpenSsl) {
    WriteSpki(pubPem_);
    WritePlainKey();
    for (std::size_t n : {0, 1, 190}) {
        std::string plain = Pattern(n);
        WriteAll(dir_ / "plain.bin", plain);
        auto enc = OpenSsl({"pkeyutl", "-encrypt", "-pubin", "-inkey", "spki.pem", "-in",
                            "plain.bin", "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt",
                            "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha256"});
        ASSERT_EQ(enc.exitCode, 0) << enc.err;
        ASSERT_EQ(enc.out.size(), 256u);
        auto dec = mgr_->Decrypt(base64::Encode(enc.out), privPem_);
        ASSERT_FALSE(dec.err) << n << ": " << dec.err.Text();
        EXPECT_EQ(dec.value, plain);
        auto cached = mgr_->DecryptWithCacheKey(base64::Encode(enc.out));
        ASSERT_FALSE(cached.err) << cached.err.Text();
        EXPECT_EQ(cached.value, plain);
    }

    std::string plain = Pattern(500);  // three blocks: 190 + 190 + 120
    auto ours = mgr_->Encrypt(plain, pubPem_);
    ASSERT_FALSE(ours.err) << ours.err.Text();
    std::string raw = Unbase64(ours.value);
    ASSERT_EQ(raw.size(), 3 * 256u);
    std::string joined;
    for (std::size_t at = 0; at < raw.size(); at += 256) {
        WriteAll(dir_ / "block.bin", raw.substr(at, 256));
        auto dec = OpenSsl({"pkeyutl", "-decrypt", "-inkey", "plain.pem", "-in", "block.bin",
                            "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256",
                            "-pkeyopt", "rsa_mgf1_md:sha256"});
        ASSERT_EQ(dec.exitCode, 0) << dec.err;
        joined += dec.out;
    }
    EXPECT_EQ(joined, plain);
}

TEST_F(KeyManagerTest, BlockwiseEncryptionSizes) {
    struct {
        std::size_t plain;
        std::size_t blocks;
    } cases[] = {{0, 1}, {1, 1}, {190, 1}, {191, 2}, {380, 2}, {381, 3}, {5000, 27}};
    for (const auto& c : cases) {
        std::string plain = Pattern(c.plain);
        auto enc = mgr_->Encrypt(plain, pubPem_);
        ASSERT_FALSE(enc.err) << enc.err.Text();
        EXPECT_EQ(Unbase64(enc.value).size(), c.blocks * 256) << c.plain;
        if (c.plain == 190) {
            EXPECT_EQ(enc.value.size(), 344u);
        }
        auto dec = mgr_->Decrypt(enc.value, privPem_);
        ASSERT_FALSE(dec.err) << c.plain << ": " << dec.err.Text();
        EXPECT_EQ(dec.value, plain);
    }
    // Fresh randomness per block: the same text encrypts differently.
    EXPECT_NE(mgr_->Encrypt("same", pubPem_).value, mgr_->Encrypt("same", pubPem_).value);

    // Damaged or cut input fails whole, with nothing returned.
    std::string raw = Unbase64(mgr_->Encrypt(Pattern(300), pubPem_).value);
    for (std::string bad : {raw.substr(0, 400), raw.substr(0, 255), raw + "x"}) {
        auto dec = mgr_->Decrypt(base64::Encode(bad), privPem_);
        EXPECT_TRUE(dec.err) << bad.size();
        EXPECT_TRUE(dec.value.empty());
    }
    raw[300] = static_cast<char>(raw[300] ^ 1);
    EXPECT_TRUE(mgr_->Decrypt(base64::Encode(raw), privPem_).err);
    EXPECT_TRUE(mgr_->Decrypt("%%%", privPem_).err.Contains("illegal base64 data"));
}

TEST_F(KeyManagerTest, CacheKeyOperations) {
    auto one = mgr_->EncryptWithCacheKey(Pattern(190));
    ASSERT_FALSE(one.err) << one.err.Text();
    EXPECT_EQ(mgr_->DecryptWithCacheKey(one.value).value, Pattern(190));
    // Not cut into pieces: too long for one block.
    auto tooLong = mgr_->EncryptWithCacheKey(Pattern(191));
    EXPECT_TRUE(tooLong.err);
    EXPECT_TRUE(tooLong.value.empty());
    EXPECT_TRUE(mgr_->DecryptWithCacheKey("not base64!").err.Contains("illegal base64 data"));
    // A two-block value is not one OAEP block.
    EXPECT_TRUE(mgr_->DecryptWithCacheKey(mgr_->Encrypt(Pattern(191), pubPem_).value).err);
}

// Every operation, failing or not, leaves this thread's OpenSSL error queue
// empty: a stale entry would show up in the next unrelated TLS or crypto
// failure of the same thread.
TEST_F(KeyManagerTest, LeavesNoOpenSslErrorsBehind) {
    ERR_clear_error();
    std::string text = ReadAll(fs::path(VELMORA_TEST_DATA_DIR) / "testdata" / "fixture_key.pem");
    auto wrong = GetRSA(Config{"wrongwrongwrong1"});
    auto none = GetRSA(Config{kPassword});
    std::string sig = mgr_->SignData("x", privPem_).value;
    std::string enc = mgr_->Encrypt(Pattern(300), pubPem_).value;
    std::string rawEnc = Unbase64(enc);
    rawEnc[10] = static_cast<char>(rawEnc[10] ^ 1);
    std::string garbageKey =
        "-----BEGIN RSA PUBLIC KEY-----\nMIIBCgKCAQEA\n-----END RSA PUBLIC KEY-----\n";
    std::string pkcs1Body = pem::Encode(pem::Block{"RSA PRIVATE KEY", {}, Pattern(600)});
    auto block = pem::EncryptBlock("RSA PRIVATE KEY", Pattern(600), kPassword);
    ASSERT_FALSE(block.err);
    std::string notPkcs8 = pem::Encode(block.value);
    const std::function<void()> ops[] = {
        [&] { (void)mgr_->SignData("x", privPem_); },
        [&] { (void)mgr_->VerifyDataWithPublicKeyString(sig, "x", pubPem_); },
        [&] { (void)mgr_->VerifyDataWithPublicKeyString(sig, "y", pubPem_); },
        [&] { (void)mgr_->VerifyDataWithPublicKeyString(base64::Encode("short"), "x", pubPem_); },
        [&] { (void)mgr_->VerifyDataWithPublicKeyString(sig, "x", garbageKey); },
        [&] { (void)mgr_->Encrypt("x", garbageKey); },
        [&] { (void)mgr_->Decrypt(enc, privPem_); },
        [&] { (void)mgr_->Decrypt(base64::Encode(rawEnc), privPem_); },
        [&] { (void)mgr_->DecryptWithCacheKey(base64::Encode(rawEnc.substr(0, 256))); },
        [&] { (void)mgr_->EncryptWithCacheKey(Pattern(191)); },
        [&] { (void)wrong->LoadPrivateKey(text); },
        [&] { (void)wrong->SignData("x", text); },
        [&] { (void)none->LoadPrivateKey(notPkcs8); },
        [&] { (void)none->LoadPrivateKey(pkcs1Body); },
        [&] { (void)none->PrivateKeyInstance(privPem_); },
        [&] { (void)mgr_->PublicKeyInstance(pubPem_); },
        [&] { (void)mgr_->EncodePrivateKey(); },
        [&] { (void)mgr_->EncodePublicKey(); },
    };
    int i = 0;
    for (const auto& op : ops) {
        op();
        unsigned long left = ERR_peek_error();
        EXPECT_EQ(left, 0u) << "operation " << i << " left: " << ERR_reason_error_string(left);
        ERR_clear_error();
        ++i;
    }
}

TEST(KeyManager, NoCachedKey) {
    auto mgr = GetRSA(Config{kPassword});
    EXPECT_EQ(mgr->EncodePrivateKey().err.Text(), "Private key is nil");
    EXPECT_EQ(mgr->EncodePublicKey().err.Text(), "Private key is nil");
    EXPECT_EQ(mgr->EncryptWithCacheKey("x").err.Text(), "Private key is nil");
    EXPECT_EQ(mgr->DecryptWithCacheKey("eA==").err.Text(), "Private key is nil");
}

TEST(KeyManager, ReloadGivesSamePublicKey) {
    auto mgr = GetRSA(Config{kPassword});
    ASSERT_FALSE(mgr->GenerateKeys());
    std::string priv = mgr->EncodePrivateKey().value;
    std::string pub = mgr->EncodePublicKey().value;
    // A fresh IV each time: two encodings differ but both load.
    std::string priv2 = mgr->EncodePrivateKey().value;
    EXPECT_NE(priv, priv2);

    ASSERT_FALSE(mgr->GenerateKeys());
    EXPECT_NE(mgr->EncodePublicKey().value, pub);
    for (const auto& text : {priv, priv2}) {
        auto other = GetRSA(Config{kPassword});
        ASSERT_FALSE(other->LoadPrivateKey(text));
        EXPECT_EQ(other->EncodePublicKey().value, pub);
    }
}

TEST(KeyManager, WrongPassword) {
    std::string text = ReadAll(fs::path(VELMORA_TEST_DATA_DIR) / "testdata" / "fixture_key.pem");
    auto right = GetRSA(Config{kFixturePassword});
    ASSERT_FALSE(right->LoadPrivateKey(text));

    auto mgr = GetRSA(Config{"wrongwrongwrong1"});
    const std::string decryptErr = "failed to decrypt PEM block containing private key";
    auto err = mgr->LoadPrivateKey(text);
    EXPECT_EQ(err.Text(), "Failed to load private key, " + decryptErr);
    EXPECT_EQ(mgr->SignData("x", text).err.Text(), decryptErr);
    EXPECT_EQ(mgr->PrivateKeyInstance(text).err.Text(), decryptErr);
    EXPECT_EQ(mgr->Decrypt("eA==", text).err.Text(), decryptErr);
    // A failed load keeps the key that was cached before.
    ASSERT_FALSE(mgr->GenerateKeys());
    std::string before = mgr->EncodePublicKey().value;
    EXPECT_TRUE(mgr->LoadPrivateKey(text));
    EXPECT_EQ(mgr->EncodePublicKey().value, before);

    // No built-in password to fall back on.
    auto none = GetRSA(Config{});
    EXPECT_TRUE(none->LoadPrivateKey(text));
    ASSERT_FALSE(none->GenerateKeys());
    EXPECT_TRUE(none->EncodePrivateKey().err);
}

TEST(KeyManager, PrivateKeyTextMustStandAlone) {
    std::string text = ReadAll(fs::path(VELMORA_TEST_DATA_DIR) / "testdata" / "fixture_key.pem");
    auto mgr = GetRSA(Config{kFixturePassword});
    auto pub = GetRSA(Config{kFixturePassword});
    ASSERT_FALSE(pub->LoadPrivateKey(text));
    std::string pubText = pub->EncodePublicKey().value;

    const std::string decodeErr = "failed to decode PEM block containing private key";
    std::string body = text.substr(text.find("\n\n") + 2);
    struct {
        std::string text;
        std::string want;  // empty: loads
    } cases[] = {
        {text, ""},
        {"leading words\n" + text, ""},
        {text + "\n \n", ""},
        {text + "trailing", decodeErr},
        {text + pubText, decodeErr},
        {"", decodeErr},
        {"-----BEGIN RSA PRIVATE KEY-----\n", decodeErr},
        {pubText, decodeErr},
        {"-----BEGIN PRIVATE KEY-----\n" + body.substr(0, body.find("-----END")) +
             "-----END PRIVATE KEY-----\n",
         decodeErr},
        // Without the encryption headers the block cannot be decrypted.
        {"-----BEGIN RSA PRIVATE KEY-----\n" + body,
         "failed to decrypt PEM block containing private key"},
    };
    for (const auto& c : cases) {
        auto err = mgr->LoadPrivateKey(c.text);
        if (c.want.empty()) {
            EXPECT_FALSE(err) << c.text << err.Text();
        } else {
            EXPECT_EQ(err.Text(), "Failed to load private key, " + c.want) << c.text;
        }
    }
}

TEST(KeyManager, PublicKeyDecoding) {
    std::string text = ReadAll(fs::path(VELMORA_TEST_DATA_DIR) / "testdata" / "fixture_key.pem");
    auto mgr = GetRSA(Config{kFixturePassword});
    ASSERT_FALSE(mgr->LoadPrivateKey(text));
    std::string pubText = mgr->EncodePublicKey().value;
    auto spki = pem::Decode(pubText)->block;  // reuse the bytes under another type
    spki.type = "PUBLIC KEY";

    const std::string decodeErr = "failed to decode PEM block containing public key";
    struct {
        std::string text;
        std::string want;  // empty: accepted
    } cases[] = {
        {pubText, ""},
        {pubText + "anything after", ""},
        {pubText + text, ""},
        {"", decodeErr},
        {"garbage", decodeErr},
        {pem::Encode(spki), decodeErr},
        // Another type with text after it is still parsed (here: PKCS#1 bytes).
        {pem::Encode(spki) + "x", ""},
        {text + "x", "failed to import public key"},
        {"-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n",
         "failed to import public key"},
    };
    for (const auto& c : cases) {
        auto r = mgr->PublicKeyInstance(c.text);
        if (c.want.empty()) {
            EXPECT_FALSE(r.err) << c.text << r.err.Text();
            EXPECT_TRUE(r.value);
        } else {
            EXPECT_EQ(r.err.Text(), c.want) << c.text;
            EXPECT_EQ(mgr->Encrypt("x", c.text).err.Text(), "Invalid public key, " + c.want);
        }
    }
}

TEST(KeyManager, RefusesNonRsaPkcs8) {
    char tmpl[] = "/tmp/cryptomgr-ec-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    auto gen = RunTool(dir, {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                             "ec_paramgen_curve:P-256", "-out", "ec.pem"});
    ASSERT_EQ(gen.exitCode, 0) << gen.err;
    auto p8 = RunTool(dir, {"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", "ec.pem", "-outform",
                            "DER", "-out", "ec.der"});
    ASSERT_EQ(p8.exitCode, 0) << p8.err;
    auto block = pem::EncryptBlock("RSA PRIVATE KEY", ReadAll(dir / "ec.der"), kPassword);
    fs::remove_all(dir);
    ASSERT_FALSE(block.err);
    auto mgr = GetRSA(Config{kPassword});
    auto err = mgr->LoadPrivateKey(pem::Encode(block.value));
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Contains("not an RSA key")) << err.Text();
    EXPECT_TRUE(mgr->SignData("x", pem::Encode(block.value)).err);
}

TEST(KeyManager, ErrorTextsHoldNoSecrets) {
    std::string text = ReadAll(fs::path(VELMORA_TEST_DATA_DIR) / "testdata" / "fixture_key.pem");
    auto mgr = GetRSA(Config{"wrongwrongwrong1"});
    std::vector<Error> errs = {mgr->LoadPrivateKey(text), mgr->SignData("x", text).err,
                               mgr->Decrypt("eA==", text).err};
    auto good = GetRSA(Config{kFixturePassword});
    errs.push_back(good->Decrypt(base64::Encode(std::string(256, 'A')), text).err);
    for (const auto& e : errs) {
        ASSERT_TRUE(e);
        EXPECT_EQ(e.Text().find("wrongwrongwrong1"), std::string::npos) << e.Text();
        EXPECT_EQ(e.Text().find(kFixturePassword), std::string::npos) << e.Text();
        EXPECT_EQ(e.Text().find("MII"), std::string::npos) << e.Text();
    }
}

// One manager shared by many tasks while its cached key is replaced.
TEST(KeyManager, SharedAcrossThreads) {
    std::string text = ReadAll(fs::path(VELMORA_TEST_DATA_DIR) / "testdata" / "fixture_key.pem");
    auto mgr = GetRSA(Config{kFixturePassword});
    ASSERT_FALSE(mgr->LoadPrivateKey(text));
    std::string pubText = mgr->EncodePublicKey().value;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                std::string data = "body " + std::to_string(t) + "/" + std::to_string(i);
                auto sig = mgr->SignData(data, text);
                if (sig.err || mgr->VerifyDataWithPublicKeyString(sig.value, data, pubText))
                    ++failures;
                if (mgr->LoadPrivateKey(text)) ++failures;
                auto pub = mgr->EncodePublicKey();
                if (pub.err || pub.value != pubText) ++failures;
                auto enc = mgr->EncryptWithCacheKey(data);
                if (enc.err || mgr->DecryptWithCacheKey(enc.value).value != data) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(Pem, EncodeDecodeRoundTrip) {
    pem::Block b;
    b.type = "TEST BLOCK";
    b.headers = {{"DEK-Info", "x"}, {"Proc-Type", "4,ENCRYPTED"}};
    b.bytes = Pattern(100);
    std::string text = pem::Encode(b);
    EXPECT_EQ(text.rfind("-----BEGIN TEST BLOCK-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: x\n\n", 0),
              0u)
        << text;
    auto d = pem::Decode(text);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->block.bytes, b.bytes);
    EXPECT_EQ(d->block.type, "TEST BLOCK");
    EXPECT_EQ(d->rest, "");
    // A block with a body that is not Base64 is passed over for the next one.
    auto skipped = pem::Decode("-----BEGIN A-----\n*\n-----END A-----\n" + text);
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->block.type, "TEST BLOCK");
    EXPECT_FALSE(pem::Decode("-----BEGIN A-----\nAAAA\n-----END B-----\n"));
}

}  // namespace
}  // namespace keelkit::cryptomgr
