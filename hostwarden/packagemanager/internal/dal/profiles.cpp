// The configuration-profile delta of a version 2 manifest.
#include <algorithm>
#include <set>

#include "hostwarden/model/installer.h"
#include "hostwarden/packagemanager/internal/dal/dal.h"

namespace hostwarden::dal {
namespace {

using UUID = keelschema::qemba::UUID;
using Statuses = std::map<UUID, keelschema::autoupdate::ProfileInstallationStatuses>;

// The package a delta configures: "hostwarden" for its own configuration.
std::string TargetPackage(const keelschema::serverMonitoring::qemba::Delta& d) {
    return IsHostwardenConfig(d.FileName) ? std::string("hostwarden") : d.PackageName;
}

}  // namespace

keelkit::Result<packageManagerDalImpl::ProfileDelta> packageManagerDalImpl::findDeltaProfiles(
    model::Transaction& tx, const std::string& version, const std::map<UUID, Profile>& profiles,
    const std::vector<Package>& delta) {
    const std::string& txid = tx.TransactionID;
    // 1. The applied profiles.
    auto rows = GetAllProfiles(txid);
    if (rows.err) return {{}, keelkit::Errorf("Failed to fetch installed profiles:  %v", rows.err)};
    std::map<UUID, Profile> applied;
    for (const auto& row : rows.value) {
        auto id = UUID::Parse(row.ProfileID);
        if (id.err) {
            log.Error(txid, "ErrInvalidUUID", "Failed to parse profile id: %v, error : %v",
                      row.ProfileID, id.err);
            continue;
        }
        Profile p;
        if (auto err = keelkit::json::Unmarshal(row.ProfileDetails, &p)) {
            log.Error(txid, "ErrUnmarshal",
                      "Failed to Unmarshal installed profile profileId: %v, err : %v",
                      row.ProfileID, err);
            continue;
        }
        applied[id.value] = std::move(p);
    }
    // 2. Profiles to delete and to add.
    std::vector<const Profile*> toDelete, toAdd;
    for (const auto& [id, a] : applied) {
        auto n = profiles.find(a.ID);
        if (n == profiles.end()) {
            toDelete.push_back(&a);
        } else if (n->second.ModifiedTime.After(a.ModifiedTime) ||
                   IsProfileConfigChange(a, n->second, host.SortRunes, log, txid)) {
            toDelete.push_back(&a);
            toAdd.push_back(&n->second);
        }
    }
    for (const auto& [id, n] : profiles) {
        if (!applied.count(id)) toAdd.push_back(&n);
    }
    std::vector<std::string> deleteIDs, addIDs;
    for (auto* p : toDelete) deleteIDs.push_back(p->ID.String());
    for (auto* p : toAdd) addIDs.push_back(p->ID.String());
    log.Debug(txid, "Profiles to delete: %+v", deleteIDs);
    log.Debug(txid, "Profiles to add: %+v", addIDs);
    // 3. Packages whose configuration is applied again.
    ProfileDelta out;
    std::set<std::string> reapply;
    for (auto* p : toDelete) {
        for (const auto& d : p->Deltas) {
            std::string name = TargetPackage(d);
            out.Downloads.push_back(name);
            reapply.insert(name);
        }
    }
    for (const auto& p : delta) reapply.insert(p.Name);
    log.Debug(txid, "ReInstalled Map: %+v",
              std::vector<std::string>(reapply.begin(), reapply.end()));
    // 4. One status record per profile, a later one replacing an earlier one.
    Statuses records;
    auto record = [&](const std::string& operation, const Profile& p) {
        auto made = host.ProfileToProfileInstallationStatus
                        ? host.ProfileToProfileInstallationStatus(operation, version, p)
                        : keelkit::Result<ProfileInstallationStatuses>{
                              {}, keelkit::exception::New("no profile status maker")};
        if (!made.err) {
            records[p.ID] = std::move(made.value);
            return true;
        }
        log.Error(txid, "ErrMarshal",
                  "Failed to Marshal profile data for profileID :%v, error:  %v", p.ID.String(),
                  made.err);
        ProfileInstallationStatuses failed;
        failed.ErrorCode = "ErrMarshal";
        failed.StackTrace = made.err.Text();
        failed.ProfileID = p.ID.String();
        failed.Status = model::kStatusFailure;
        failed.TimestampUTC = keelkit::utils::Time::Now().UTC();
        records[p.ID] = std::move(failed);
        return false;
    };
    for (auto* p : toDelete) record(model::kOperationUninstall, *p);
    for (auto* p : toAdd) record(model::kOperationInstall, *p);
    for (const auto& [id, n] : profiles) {
        if (records.count(id)) continue;
        for (const auto& d : n.Deltas) {
            if (!reapply.count(TargetPackage(d))) continue;
            if (record(model::kOperationReinstall, n)) break;
        }
    }
    log.Debug(txid, "Delta Profile Map: %+v", records.size());
    for (auto& [id, r] : records) out.Statuses.push_back(std::move(r));
    // 5. The download list without repeated names.
    std::sort(out.Downloads.begin(), out.Downloads.end());
    out.Downloads.erase(std::unique(out.Downloads.begin(), out.Downloads.end()),
                        out.Downloads.end());
    log.Info(txid, "Download Packages: %+v", out.Downloads);
    return {std::move(out), nullptr};
}

void packageManagerDalImpl::addDeltaProfilePkgToDeltaPkg(
    model::Transaction& tx, const std::map<std::string, Package>& packages,
    std::vector<Package>& delta, const std::vector<std::string>& downloads) {
    for (const auto& name : downloads) {
        bool present = std::any_of(delta.begin(), delta.end(),
                                   [&](const Package& p) { return p.Name == name; });
        if (present) continue;
        auto found = packages.find(name);
        if (found == packages.end()) {
            log.Info(tx.TransactionID,
                     "Delta profile package not found in manifest pkg:%s, "
                     "manifest:%+v",
                     name, model::RecordText(packages));
            continue;
        }
        Package copy = found->second;
        copy.Operation = model::kOperationDownload;
        delta.push_back(std::move(copy));
    }
}

}  // namespace hostwarden::dal
