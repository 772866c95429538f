/*
 * Runs the proxy-credential calls against temporary roots, with and without a secrets file, and
 * compares them with the calls that take a key. A test makes its TempRoot the root and, where a
 * key is wanted, writes the secrets before the first call, because the key is loaded anew on each
 * call. Two of the failure tests also tell from the error text which step failed, which fixes the
 * order: hex first, then the key.
 */
#include "keelkit/encoding/sealedhex/sealedhex.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "keelkit/encoding/hex/hex.h"
#include "tests/support/testutil/testutil.h"

namespace keelkit::sealedhex {
namespace {

bool LowerHex(const std::string& s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
    return s;
}

TEST(SealedHex, ProxyCredentialRoundTripsAsLowerCaseHex) {
    testutil::TempRoot root;
    root.UseAsRoot();
    root.WriteSecrets();
    // The lengths run from an empty text, which still seals to 56 digits, to 1000 bytes, which
    // give 2056.
    for (const std::string& plain : {std::string(), std::string("proxy-user"),
                                     std::string("pässwörd"), std::string(1000, 'x')}) {
        auto sealed = SealProxyCredential(plain);
        ASSERT_FALSE(sealed.err) << sealed.err.Text();
        // nonce (12) + cipher text + tag (16), two digits a byte
        EXPECT_EQ(sealed.value.size(), 2 * (plain.size() + 28));
        EXPECT_TRUE(LowerHex(sealed.value)) << sealed.value;
        auto opened = OpenProxyCredential(sealed.value);
        ASSERT_FALSE(opened.err) << opened.err.Text();
        EXPECT_EQ(opened.value, plain);
        // Hand-edited files may carry upper-case digits.
        auto upper = OpenProxyCredential(Upper(sealed.value));
        ASSERT_FALSE(upper.err) << upper.err.Text();
        EXPECT_EQ(upper.value, plain);
    }
}

TEST(SealedHex, EachSealingDiffers) {
    testutil::TempRoot root;
    root.UseAsRoot();
    root.WriteSecrets();
    // Text and key are the same in both calls, so a repeated nonce would fail this test.
    auto a = SealProxyCredential("same");
    auto b = SealProxyCredential("same");
    ASSERT_FALSE(a.err);
    ASSERT_FALSE(b.err);
    EXPECT_NE(a.value, b.value);
}

TEST(SealedHex, ValueOfAnotherInstallationDoesNotOpen) {
    std::string sealed;
    {
        // Only the sealed text leaves this block; the second root then writes its own secrets, and
        // the test relies on the two keys being different.
        testutil::TempRoot other;
        other.UseAsRoot();
        other.WriteSecrets();
        auto r = SealProxyCredential("plain-value-7");
        ASSERT_FALSE(r.err);
        sealed = r.value;
    }
    testutil::TempRoot root;
    root.UseAsRoot();
    root.WriteSecrets();
    auto opened = OpenProxyCredential(sealed);
    EXPECT_TRUE(opened.err);
    EXPECT_EQ(opened.value, "");
    EXPECT_EQ(opened.err.Text().find("plain-value-7"), std::string::npos);
}

TEST(SealedHex, WithoutTheKeyNothingIsSealedOrOpened) {
    testutil::TempRoot root;
    root.UseAsRoot();
    auto sealed = SealProxyCredential("secret");
    EXPECT_TRUE(sealed.err);
    EXPECT_EQ(sealed.value, "");
    // Eighty 'a' characters are valid hex for 40 bytes, so decoding passes and the failure comes
    // from loading the key.
    auto opened = OpenProxyCredential(std::string(80, 'a'));
    EXPECT_TRUE(opened.err);
    EXPECT_NE(opened.err.Text().find("secrets.json"), std::string::npos) << opened.err.Text();
}

TEST(SealedHex, TextThatIsNotHexFailsBeforeTheKeyIsRead) {
    testutil::TempRoot root;
    root.UseAsRoot();  // no secrets file: the hex error must come first
    // '7' and '2' pass; the 'H' at offset 2 is the first invalid byte.
    auto opened = OpenProxyCredential("72H105H");
    ASSERT_TRUE(opened.err);
    EXPECT_NE(opened.err.Text().find("hex:"), std::string::npos) << opened.err.Text();
}

TEST(SealedHex, ExplicitKeyFormsMatchTheProxyCredentialForms) {
    testutil::TempRoot root;
    root.UseAsRoot();
    root.WriteSecrets();
    auto key = ProxyCredentialKey();
    ASSERT_FALSE(key.err);
    EXPECT_EQ(key.value.size(), 32u);
    // Sealed with the explicit key and opened by the proxy form, then the other way round below:
    // both must share key and layout.
    auto sealed = Seal("text", key.value);
    ASSERT_FALSE(sealed.err);
    auto opened = OpenProxyCredential(sealed.value);
    ASSERT_FALSE(opened.err);
    EXPECT_EQ(opened.value, "text");
    auto back = Open(SealProxyCredential("other").value, key.value);
    ASSERT_FALSE(back.err);
    EXPECT_EQ(back.value, "other");
}

}  // namespace
}  // namespace keelkit::sealedhex
