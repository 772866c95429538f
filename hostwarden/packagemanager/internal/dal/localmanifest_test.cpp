#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "tests/support/packagestore/packagestore.h"

namespace hostwarden::dal {
namespace {

namespace au = keelschema::autoupdate;
using nlohmann::json;

au::PackageInstallationStatus Rec(std::string name, std::string status, std::string type,
                                  std::string version = "", std::string url = "") {
    au::PackageInstallationStatus r;
    r.Name = std::move(name);
    r.Status = std::move(status);
    r.Type = std::move(type);
    r.Version = std::move(version);
    r.SourceURL = std::move(url);
    return r;
}

TEST(LocalManifest, RewrittenByTheRowsStatus) {
    const char* oldManifest = R"({"version":"1","packages":[{"name":"a","version":"1"},)"
                              R"({"name":"v","type":"package-vendor","version":"1"}]})";
    const char* newManifest =
        R"({"version":"2","packages":[{"name":"v","type":"package-vendor","version":"2"},)"
        R"({"name":"a","version":"2"}]})";
    struct Case {
        const char* why;
        const char* status;
        std::vector<au::PackageInstallationStatus> rows;
        bool oldHasVendor;
        const char* want;  // packages as "name@version,..."; nullptr: file untouched
        bool fails;
    } cases[] = {
        {"success, no failed vendor: the new manifest",
         "SUCCESS",
         {Rec("v", "INSTALL_SUCCESS", "package-vendor")},
         true,
         "v@2,a@2",
         false},
        {"failed vendor keeps its old entry, after the others",
         "SUCCESS",
         {Rec("v", "ERR", "package-vendor")},
         true,
         "a@2,v@1",
         false},
        {"failed vendor the old manifest lacks: no entry",
         "SUCCESS",
         {Rec("v", "ERR", "package-vendor")},
         false,
         "a@2",
         false},
        {"failed package of another type: no effect",
         "SUCCESS",
         {Rec("a", "ERR", "")},
         true,
         "v@2,a@2",
         false},
        {"partial success: only the installed package changes",
         "PARTIAL_SUCCESS",
         {Rec("a", "INSTALL_SUCCESS", "", "9", "https://x/a.zip"),
          Rec("v", "ERR", "package-vendor", "8")},
         true,
         "a@9,v@1",
         false},
        {"failure: untouched", "FAILURE", {}, true, nullptr, false},
        {"in progress: untouched", "INPROGRESS", {}, true, nullptr, false},
    };
    for (const auto& c : cases) {
        packagestore::Env env;
        env.root.WriteFile("/opt/Velmora/tmp/agent_packages.json", newManifest);
        env.root.WriteFile("/opt/Velmora/config/agent_packages.json",
                           c.oldHasVendor
                               ? oldManifest
                               : R"({"version":"1","packages":[{"name":"a","version":"1"}]})",
                           0640);
        std::string before = env.root.ReadFile("/opt/Velmora/config/agent_packages.json");
        au::InstallationStatus row;
        row.Version = "2";
        row.Status = c.status;
        row.PackageStatus = c.rows;
        model::Transaction tx{"tx"};
        auto err = env.Dal()->UpdateLocalManifest(tx, row);
        EXPECT_EQ(static_cast<bool>(err), c.fails) << c.why << err.Text();
        std::string after = env.root.ReadFile("/opt/Velmora/config/agent_packages.json");
        if (!c.want) {
            EXPECT_EQ(after, before) << c.why;
            continue;
        }
        std::string got;
        json written = json::parse(after);
        for (const auto& p : written["packages"]) {
            got += (got.empty() ? "" : ",") + p["name"].get<std::string>() + "@" +
                   p["version"].get<std::string>();
        }
        EXPECT_EQ(got, c.want) << c.why;
        struct stat st {};
        ASSERT_EQ(::stat(env.localManifest.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u) << "the rewrite keeps the file's mode";
    }
}

TEST(LocalManifest, TheFirstSuccessfulInstallationWritesTheLocalManifest) {
    // No local manifest yet: the downloaded one becomes it, a failed vendor
    // package dropped as there is no old entry to put back.
    packagestore::Env env;
    env.root.WriteFile("/opt/Velmora/tmp/agent_packages.json",
                       R"({"version":"2","packages":[{"name":"a","version":"2"},)"
                       R"({"name":"v","type":"package-vendor","version":"2"}]})");
    au::InstallationStatus row;
    row.Version = "2";
    row.Status = "SUCCESS";
    row.PackageStatus = {Rec("v", "ERR", "package-vendor", "2")};
    model::Transaction tx{"tx"};
    auto err = env.Dal()->UpdateLocalManifest(tx, row);
    ASSERT_FALSE(err) << err.Text();
    json written = json::parse(env.root.ReadFile("/opt/Velmora/config/agent_packages.json"));
    ASSERT_EQ(written["packages"].size(), 1u);
    EXPECT_EQ(written["packages"][0]["name"], "a");
}

TEST(LocalManifest, UnreadableManifestsLeaveTheFileAlone) {
    packagestore::Env env;
    env.root.WriteFile("/opt/Velmora/config/agent_packages.json", "{broken");
    au::InstallationStatus row;
    row.Status = "SUCCESS";
    model::Transaction tx{"tx"};
    auto err = env.Dal()->UpdateLocalManifest(tx, row);
    EXPECT_TRUE(err.Contains("ErrNewManifestNotRead")) << err.Text();
    env.root.WriteFile("/opt/Velmora/tmp/agent_packages.json", R"({"version":"2"})");
    err = env.Dal()->UpdateLocalManifest(tx, row);
    EXPECT_TRUE(err.Contains("ErrOldManifestNotRead")) << err.Text();
    row.Status = "PARTIAL_SUCCESS";
    err = env.Dal()->UpdateLocalManifest(tx, row);
    EXPECT_TRUE(err.Contains("ErrOldManifestNotRead Internal | Operational |")) << err.Text();
    EXPECT_EQ(env.root.ReadFile("/opt/Velmora/config/agent_packages.json"), "{broken");
}

}  // namespace
}  // namespace hostwarden::dal
