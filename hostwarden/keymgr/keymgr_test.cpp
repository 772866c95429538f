/*
 * Exercises the key-pair service against a real RSA key manager installed in a process-wide slot.
 * The fixture fills that slot before a test and empties it afterwards, and some tests swap it
 * midway to change the password or remove the manager. This works because the service looks the
 * manager up on each call.
 */
#include "hostwarden/keymgr/keymgr.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "keelkit/cryptomgr/cryptomgr.h"

namespace hostwarden::keymgr {
namespace {

class KeyMgrTest : public ::testing::Test {
  protected:
    void SetUp() override {
        model::AgentCryptoMgr.Set(keelkit::cryptomgr::GetRSA({"0123456789abcdef"}));
    }
    void TearDown() override { model::AgentCryptoMgr.Set(nullptr); }
    std::shared_ptr<model::KeyPairService> svc = GetService();
};

TEST_F(KeyMgrTest, OnlyTheUpperCaseTypeMakesKeys) {
    auto lower = svc->GetNewKeyPair("rsa", "t");
    EXPECT_EQ(lower.err.Text(), kInvalidCryptoType);
    EXPECT_TRUE(lower.value.PrivateKey.empty());
    auto upper = svc->GetNewKeyPair("RSA", "t");
    ASSERT_FALSE(upper.err) << upper.err.Text();
    EXPECT_NE(upper.value.PrivateKey.find("RSA PRIVATE KEY"), std::string::npos);
    EXPECT_NE(upper.value.PublicKey.find("RSA PUBLIC KEY"), std::string::npos);
}

TEST_F(KeyMgrTest, EachNewPairLoadsBackToItsOwnPublicKeyWithTheStoredTextUnchanged) {
    auto a = svc->GetNewKeyPairRSA("t");
    auto b = svc->GetNewKeyPairRSA("t");
    ASSERT_FALSE(a.err);
    ASSERT_FALSE(b.err);
    EXPECT_NE(a.value.PrivateKey, b.value.PrivateKey);
    EXPECT_NE(a.value.PublicKey, b.value.PublicKey);
    // Pair b was made last, so loading a first shows that GetKeyPair replaces the cached key
    // instead of encoding whichever one is there.
    for (const auto& made : {a.value, b.value}) {
        auto loaded = svc->GetKeyPair(made.PrivateKey, "t");
        ASSERT_FALSE(loaded.err) << loaded.err.Text();
        EXPECT_EQ(loaded.value.PrivateKey, made.PrivateKey);  // byte for byte
        EXPECT_EQ(loaded.value.PublicKey, made.PublicKey);
    }
}

TEST_F(KeyMgrTest, AKeyStoredUnderAnotherPasswordDoesNotLoad) {
    auto made = svc->GetNewKeyPairRSA("t");
    ASSERT_FALSE(made.err);
    // A manager with another password takes the slot, while the private key text stays encrypted
    // under the first.
    model::AgentCryptoMgr.Set(keelkit::cryptomgr::GetRSA({"fedcba9876543210"}));
    auto loaded = svc->GetKeyPair(made.value.PrivateKey, "t");
    ASSERT_TRUE(loaded.err);
    // A failed load carries the same "generate key" prefix as a failed generation; the inner text
    // tells them apart.
    EXPECT_TRUE(loaded.err.Contains("Failed to generate key, Err: ")) << loaded.err.Text();
    EXPECT_TRUE(loaded.err.Contains("failed to decrypt PEM block containing private key"))
        << loaded.err.Text();
    EXPECT_TRUE(loaded.value.PublicKey.empty());
}

TEST_F(KeyMgrTest, NoKeyManagerIsAnErrorNotAnEmptyPair) {
    model::AgentCryptoMgr.Set(nullptr);
    EXPECT_TRUE(svc->GetNewKeyPairRSA("t").err);
    // The manager is checked before the text is read, so "x" need not be a valid key.
    EXPECT_TRUE(svc->GetKeyPair("x", "t").err);
}

TEST_F(KeyMgrTest, ConcurrentCallsNeverMixTheHalvesOfTwoKeys) {
    std::vector<std::thread> threads;
    std::vector<model::AgentKeys> made(6);
    for (std::size_t i = 0; i < made.size(); ++i) {
        // Keeps the value and drops the error; the signing step below works on whatever texts came
        // back.
        threads.emplace_back([&, i] { made[i] = svc->GetNewKeyPairRSA("t").value; });
    }
    for (auto& t : threads) t.join();
    // A separate manager with the fixture's password can open the private key texts.
    auto check = keelkit::cryptomgr::GetRSA({"0123456789abcdef"});
    for (const auto& k : made) {
        auto sig = check->SignData("data", k.PrivateKey);
        ASSERT_FALSE(sig.err);
        // Verification returns an error, so false means success. A public key from another
        // thread's pair would not match the signature and would give an error here.
        EXPECT_FALSE(check->VerifyDataWithPublicKeyString(sig.value, "data", k.PublicKey));
    }
}

}  // namespace
}  // namespace hostwarden::keymgr
