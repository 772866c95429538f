// Shared set-up of the package status store's tests: a temporary product
// root with the agent's folders, a configuration pointing there, a data-access
// object over it and the sqlite3 shell to read what it wrote.
//
//   packagestore::Env env;                 // root in use, OS texts fixed
//   auto dal = env.Dal();                  // database under the root
//   env.Sql("SELECT count(*) FROM installation_statuses;");
#pragma once

#include <algorithm>
#include <memory>
#include <string>

#include "hostwarden/packagemanager/internal/dal/dal.h"
#include "keelkit/platform/process.h"
#include "tests/support/testutil/testutil.h"

namespace packagestore {

namespace model = hostwarden::model;
namespace conf = hostwarden::conf;
using hostwarden::dal::DefaultCollaborators;
using hostwarden::dal::packageManagerDalImpl;
using hostwarden::dal::Profile;

inline model::PackagesHost TestHost() {
    model::PackagesHost h;
    h.SortRunes = [](std::string_view s) {
        std::string out(s);
        std::sort(out.begin(), out.end());
        return out;
    };
    h.ProfileToProfileInstallationStatus = [](const std::string& op, const std::string& version,
                                              const Profile& p)
        -> keelkit::Result<keelschema::autoupdate::ProfileInstallationStatuses> {
        auto details = keelkit::json::Marshal(p);
        if (details.err) return {{}, details.err};
        keelschema::autoupdate::ProfileInstallationStatuses s;
        s.ManifestVersion = version;
        s.ProfileID = p.ID.String();
        s.ProfileDetails = details.value;
        s.Status = "CREATED";
        s.TimestampUTC = keelkit::utils::Time::Now();
        s.Operation = op;
        return {std::move(s), nullptr};
    };
    h.ArchName = [] { return std::string("amd64"); };
    h.GetOSInfo = [] { return model::OSInfo{"macOS", "darwin", "14.2"}; };
    return h;
}

struct Env {
    testutil::TempRoot root;
    std::shared_ptr<conf::CoreConfig> core;
    std::shared_ptr<conf::CoreStaticConfig> statics;
    std::string db;
    std::string tmp;
    std::string localManifest;

    Env() {
        root.UseAsRoot();
        root.MakeDir("/opt/Velmora/db");
        tmp = root.Abs("/opt/Velmora/tmp");
        db = root.Abs("/opt/Velmora/db/agent_packages_status.db");
        localManifest = root.Abs("/opt/Velmora/config/agent_packages.json");
        root.MakeDir("/opt/Velmora/config");
        core = std::make_shared<conf::CoreConfig>(conf::NewCoreConfig());
        core->EndpointID = "EP-7";
        core->OtherFileLocation.TempFolder = tmp;
        core->OtherFileLocation.GlobalManifest = localManifest;
        statics = std::make_shared<conf::CoreStaticConfig>(conf::NewCoreStaticConfig());
    }

    model::ConfigPtr Config() const {
        conf::Parts parts;
        parts.Core = core;
        parts.Static = statics;
        parts.Plugin = std::make_shared<conf::AgentPluginConfig>(conf::NewAgentPluginConfig());
        parts.ThirdParty = std::make_shared<conf::ThirdPartyConfig>();
        return std::make_shared<conf::Config>(parts);
    }

    std::shared_ptr<packageManagerDalImpl> Dal(std::shared_ptr<model::GatewayDal> gw = nullptr) {
        auto c = DefaultCollaborators(Config(), std::move(gw), TestHost());
        c.dbPath = db;
        return std::make_shared<packageManagerDalImpl>(std::move(c));
    }

    // Runs the sqlite3 shell on the database and gives its output.
    std::string Sql(const std::string& sql) const { return testutil::Sqlite3(db, sql); }
};

}  // namespace packagestore
