/*
 * Checks the string cipher against fixed reference values and at its edges. Key derivation and
 * encryption are compared with results computed by other tools, so a change that breaks the stored
 * format shows even if encryption and decryption still agree with each other. The remaining tests
 * cover text conversion, Base64 rules, padding and refused input.
 */
#include "veilcrypt/cipher/cipher.h"

#include <gtest/gtest.h>

namespace veilcrypt::cipher {
namespace {

constexpr const char* kPassword = "Ab8xLoHa3dSkSj5fXrNoAqPnGo242937";

// Makes raw bytes readable in comparisons and failure messages. The unsigned loop variable
// matters: a negative char would index outside the digits. 0xE9 gives "e9".
std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

TEST(Cipher, KeyIsMd5OfPasswordAndOfItsBase64) {
    // Reference values from hashlib: md5(P) || md5(b64encode(P)).
    auto key = DeriveKey(kPassword);
    ASSERT_FALSE(key.err);
    EXPECT_EQ(Hex(key.value), "89a75c53b93601611f259a4ddf083fbb45a30980607b5d896d93e3af7a0cddb8");
}

TEST(Cipher, KnownVectors) {
    // Reference values from `openssl enc -aes-256-cbc -iv 0...0 -base64 -A`.
    struct Case {
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"hello world", "Ju7+SUqt/PkwcUYVWZkx5Q=="},
        {"0123456789abcdef", "jFm+lhpddRPaM38lHL4Op0w7rTLIpdoC72bGEKfAaok="},
        {"", ""},
    };
    // Each vector is checked in both directions. The 11-byte text fills one block with its pad (24
    // Base64 characters), while the 16-byte text needs a second block (44 characters).
    for (const auto& c : cases) {
        auto enc = EncryptString(c.plain, kPassword);
        ASSERT_FALSE(enc.err) << c.plain;
        EXPECT_EQ(enc.value, c.cipher);
        auto dec = DecryptString(c.cipher, kPassword);
        ASSERT_FALSE(dec.err) << c.cipher;
        EXPECT_EQ(dec.value, c.plain);
    }
}

TEST(Cipher, TextConversions) {
    // std::string with an explicit length lets the last case carry a zero byte, where a C string
    // would end.
    struct Case {
        std::string utf8;
        bool ok;
        std::string cp1252;
    } cases[] = {
        {"abc", true, "abc"},
        {"\xc3\xa9", true, "\xe9"},      // é
        {"\xe2\x82\xac", true, "\x80"},  // €
        {"\xc5\xb8", true, "\x9f"},      // Ÿ
        {"\xc2\x81", true, "\x81"},      // an unassigned byte keeps its value
        {"\xc2\x80", false, ""},         // a C1 control the code page lacks
        {"\xe4\xb8\xad", false, ""},     // 中
        {"\xc3", false, ""},             // truncated
        {"\xc0\xaf", false, ""},         // overlong
        {"\xed\xa0\x80", false, ""},     // surrogate
        {std::string("a\0b", 3), true, std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        auto r = Utf8ToWindows1252(c.utf8);
        EXPECT_EQ(!r.err, c.ok) << Hex(c.utf8);
        if (c.ok) {
            EXPECT_EQ(r.value, c.cp1252) << Hex(c.utf8);
        }
    }
    // The byte 0x80 must become U+0080 (C2 80), not the euro sign, since this conversion is
    // ISO-8859-1.
    EXPECT_EQ(Latin1ToUtf8("\x80\xe9z"), "\xc2\x80\xc3\xa9z");
}

TEST(Cipher, NonAsciiRoundTripKeepsLatin1ButNotTheWindowsRange) {
    auto enc = EncryptString("caf\xc3\xa9 \xe2\x82\xac", kPassword);
    ASSERT_FALSE(enc.err);
    auto dec = DecryptString(enc.value, kPassword);
    ASSERT_FALSE(dec.err);
    // é survives; € went out as 0x80 and comes back as U+0080.
    EXPECT_EQ(dec.value, "caf\xc3\xa9 \xc2\x80");
}

// Missing padding is accepted and line breaks are skipped. Refused are a lone digit, a foreign
// character, a digit after "=", three pads, and padding that does not complete a group of four.
TEST(Cipher, Base64Decoding) {
    struct Case {
        const char* text;
        bool ok;
        std::string bytes;
    } cases[] = {
        {"", true, ""},      {"QUJD", true, "ABC"},       {"QUI=", true, "AB"}, {"QUI", true, "AB"},
        {"QQ==", true, "A"}, {"QU\r\nJD\n", true, "ABC"}, {"Q", false, ""},     {"QU!D", false, ""},
        {"QQ=A", false, ""}, {"QQ===", false, ""},        {"QUI==", false, ""},
    };
    for (const auto& c : cases) {
        auto r = Base64Decode(c.text);
        EXPECT_EQ(!r.err, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(r.value, c.bytes) << c.text;
        }
    }
}

TEST(Cipher, DecryptFailures) {
    auto enc = EncryptString("some proxy password", kPassword);
    ASSERT_FALSE(enc.err);
    const char* bad[] = {
        "not base64!",
        "QUJD",                      // 3 bytes: not a whole block
        "AAAAAAAAAAAAAAAAAAAAAA==",  // one block of zeros decrypts to junk padding
    };
    // The three inputs fail at successive stages: Base64 decoding, the block length check and the
    // padding check.
    for (const char* b : bad) EXPECT_TRUE(DecryptString(b, kPassword).err) << b;
    // A wrong password almost always shows as bad padding.
    EXPECT_TRUE(DecryptString(enc.value, "Zz3dEfGh1jKlMn0pQrStUvWxYz012345").err);
}

TEST(Cipher, SixteenBytesGiveTwoBlocks) {
    auto enc = EncryptString("ABCDEFGHIJKLMNOP", kPassword);
    ASSERT_FALSE(enc.err);
    // 16 text bytes plus a full pad block make 32 bytes. Base64 turns them into 11 groups of four,
    // 44 characters, with one "=" because the last group holds two bytes.
    EXPECT_EQ(enc.value.size(), 44u);
    EXPECT_EQ(enc.value.back(), '=');
    // A second call must give the same text, because the vector is constant and nothing random
    // enters.
    EXPECT_EQ(EncryptString("ABCDEFGHIJKLMNOP", kPassword).value, enc.value);
}

}  // namespace
}  // namespace veilcrypt::cipher
