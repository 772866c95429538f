/*
 * Checks how the secrets file is loaded and how single values are then asked for, using a real
 * file under a temporary root. Each test makes that root the prefix in force before it calls
 * LoadSecrets, then varies the file's mode or content. Faults of the file as a whole show up in
 * LoadSecrets, faults of one value only in RequireSecret. The tests on refused files and values
 * also check that the error text does not hold the secret.
 */
#include "keelkit/platform/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/testutil/testutil.h"

namespace keelkit::platform {
namespace {

TEST(Secrets, PrivateFileIsRead) {
    testutil::TempRoot root;
    root.UseAsRoot();
    auto written = root.WriteSecrets();
    EXPECT_EQ(SecretsPath(), root.Abs("/opt/Velmora/config/secrets.json"));
    auto loaded = LoadSecrets();
    ASSERT_FALSE(loaded.err) << loaded.err.Text();
    EXPECT_EQ(loaded.value.ProxyCredentialKey, written.ProxyCredentialKey);
    EXPECT_EQ(loaded.value.CoreSealingKey, written.CoreSealingKey);
    EXPECT_EQ(loaded.value.UninstallMarker, written.UninstallMarker);
    EXPECT_EQ(loaded.value.KeyStorePassword, written.KeyStorePassword);
    EXPECT_EQ(loaded.value.VeilcryptPassword, written.VeilcryptPassword);
    for (const char* name : {"ProxyCredentialKey", "CoreSealingKey", "UninstallMarker",
                             "KeyStorePassword", "VeilcryptPassword"}) {
        auto v = RequireSecret(loaded.value, name);
        EXPECT_FALSE(v.err) << name << ": " << v.err.Text();
    }
    // Two hex digits make one byte, so 64 digits give 32 bytes and the first byte equals the first
    // two digits: "a1" gives 161. The cast is needed because a signed char would hold that byte as
    // -95.
    auto key = RequireKeyBytes(loaded.value, "CoreSealingKey");
    ASSERT_FALSE(key.err);
    ASSERT_EQ(key.value.size(), 32u);
    EXPECT_EQ(static_cast<unsigned char>(key.value[0]),
              std::stoul(written.CoreSealingKey.substr(0, 2), nullptr, 16));
}

TEST(Secrets, FilesOthersCanReachAreRefusedWithoutShowingValues) {
    testutil::TempRoot root;
    root.UseAsRoot();
    auto written = root.WriteSecrets();
    // 0620 and 0602 grant write alone and 0640 grants read to the group alone, so a check that
    // looks at just one bit or one class fails here.
    for (mode_t mode : {0644, 0640, 0620, 0602, 0660}) {
        ASSERT_EQ(::chmod(written.SourcePath.c_str(), mode), 0);
        auto loaded = LoadSecrets();
        ASSERT_TRUE(loaded.err) << std::oct << mode;
        EXPECT_TRUE(loaded.err.Contains("group or others")) << loaded.err.Text();
        EXPECT_FALSE(loaded.err.Contains(written.CoreSealingKey));
    }
    // The rule concerns the bits of group and others, not 0600 exactly: a file its owner may only
    // read still loads.
    ASSERT_EQ(::chmod(written.SourcePath.c_str(), 0400), 0);
    EXPECT_FALSE(LoadSecrets().err);
}

TEST(Secrets, MissingFileAndMissingValue) {
    testutil::TempRoot root;
    root.UseAsRoot();
    auto missing = LoadSecrets();
    ASSERT_TRUE(missing.err);
    EXPECT_TRUE(missing.err.Contains("is missing")) << missing.err.Text();

    // One value out of five is enough for the load to succeed; the absent ones fail later, when
    // they are asked for by name.
    root.WriteFile("/opt/Velmora/config/secrets.json",
                   "{\"ProxyCredentialKey\":\"" + testutil::RandomHex(64) + "\"}", 0600);
    auto loaded = LoadSecrets();
    ASSERT_FALSE(loaded.err) << loaded.err.Text();
    EXPECT_FALSE(RequireSecret(loaded.value, "ProxyCredentialKey").err);
    auto absent = RequireSecret(loaded.value, "CoreSealingKey");
    ASSERT_TRUE(absent.err);
    EXPECT_EQ(absent.err.Text(), "secret CoreSealingKey is missing in " + SecretsPath());
    EXPECT_TRUE(RequireSecret(loaded.value, "NoSuchSecret").err);
}

TEST(Secrets, MalformedContentIsRefusedWithoutQuotingIt) {
    testutil::TempRoot root;
    root.UseAsRoot();
    // Exactly 16 characters, the right length for KeyStorePassword, so the added "x" alone breaks
    // the length rule in the fourth case.
    const std::string secret = "Sup3rS3cretValue";
    struct Case {
        std::string json;
        std::string name;  // value checked by RequireSecret, empty: load fails
    } cases[] = {
        {"{\"KeyStorePassword\": \"" + secret + "\"", ""},  // cut short
        {"[\"" + secret + "\"]", ""},
        {"{\"KeyStorePassword\": 42}", ""},
        {"{\"KeyStorePassword\": \"" + secret + "x\"}", "KeyStorePassword"},  // 17 characters
        {"{\"CoreSealingKey\": \"" + secret + "\"}", "CoreSealingKey"},       // not 64 hex digits
    };
    for (const auto& c : cases) {
        root.WriteFile("/opt/Velmora/config/secrets.json", c.json, 0600);
        auto loaded = LoadSecrets();
        // Holds the error of whichever step is expected to fail, so both kinds of case share the
        // checks below.
        keelkit::Error err = loaded.err;
        if (!c.name.empty()) {
            ASSERT_FALSE(loaded.err) << c.json;
            err = RequireSecret(loaded.value, c.name).err;
        }
        ASSERT_TRUE(err) << c.json;
        EXPECT_FALSE(err.Contains(secret)) << err.Text();
    }
}

}  // namespace
}  // namespace keelkit::platform
