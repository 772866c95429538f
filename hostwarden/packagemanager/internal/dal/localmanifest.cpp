// The local manifest after an installation: vendor packages that failed keep
// their old entries, and the file is rewritten atomically (the version
// reporter reads and writes it too).
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "hostwarden/model/installer.h"
#include "hostwarden/packagemanager/internal/dal/dal.h"
#include "keelkit/platform/files.h"
#include "keelkit/platform/paths.h"
#include "keelkit/utils/utils.h"

namespace hostwarden::dal {
namespace {

// Any other status, including an empty one, counts as not succeeded.
bool Succeeded(const keelschema::autoupdate::PackageInstallationStatus& r) {
    return r.Status == model::kStatusInstallSuccess || r.Status == model::kStatusUninstallSuccess;
}

// Hashes the package's JSON, so two entries match only if everything that is serialised agrees,
// not just name and version.
keelkit::Result<std::string> Fingerprint(const Package& p) {
    auto text = keelkit::json::Marshal(p);
    if (text.err) return {{}, text.err};
    return {keelkit::utils::GetChecksum(text.value), nullptr};
}

// Keeps only the type and code of the read error in the message; callers log the full error
// themselves beforehand.
keelkit::Error OldManifestNotRead(const keelkit::Error& err) {
    auto pair = keelkit::json::DetermineJsonDeserializeErrors(err);
    return keelkit::Errorf("%v %s | %s |", keelkit::exception::New("ErrOldManifestNotRead"),
                           pair.type, pair.code);
}

}  // namespace

// The path check comes first, so a refused path never reaches the deserializer. Errors of both
// steps are passed on unchanged.
keelkit::Result<GlobalManifest> packageManagerDalImpl::readV1(const std::string& path) {
    GlobalManifest m;
    if (auto err = keelkit::platform::RefuseSpecialFile(path)) return {{}, err};
    if (auto err = deserializer.ReadFile(&m, path)) return {{}, err};
    return {std::move(m), nullptr};
}

// Changes manifest in place, and only at the very end, so an error return leaves it as it was. If
// vendor package v fails to go from 1 to 2, the entry for 2 is taken out and the old entry for 1
// is put back. A failed vendor package with no old entry drops out of the manifest.
keelkit::Error packageManagerDalImpl::ProcessVendorPackageOnSuccess(model::Transaction& tx,
                                                                    GlobalManifest& manifest,
                                                                    const InstallationStatus& row) {
    const std::string localPath = conf->CoreConfig()->OtherFileLocation.GlobalManifest;
    // Before the first installation there is no local manifest: no old entries
    // to put back, and the new manifest must still become the local one. Only
    // a file that is there and cannot be read stops the update of it.
    keelkit::Result<GlobalManifest> old;
    struct stat st {};
    // lstat does not follow links, so a dangling symlink counts as present and goes on to readV1.
    // Errors other than ENOENT take that path too instead of passing for a first installation.
    if (::lstat(localPath.c_str(), &st) != 0 && errno == ENOENT) {
        log.Info(tx.TransactionID, "No local manifest yet at %s: nothing to keep from it",
                 localPath);
    } else {
        old = readV1(localPath);
    }
    if (old.err) {
        log.Error(tx.TransactionID, "ErrFailedToProcess",
                  "Error Deserializing Json, filePath: %s, Error: (%+v)", localPath, old.err);
        return OldManifestNotRead(old.err);
    }
    // Holds the fingerprints of all new entries, then also of each old one put back.
    std::set<std::string> present;
    std::vector<Package> kept, setAside;
    for (const auto& p : manifest.Packages) {
        auto fp = Fingerprint(p);
        if (fp.err) {
            return keelkit::Errorf("Failed to calculate md5 checksum for package %+v, error: %+v",
                                   p.Name, fp.err);
        }
        present.insert(fp.value);
        bool failedVendor = false;
        for (const auto& r : row.PackageStatus) {
            // Names must match exactly here, unlike in the delta. One failed vendor row is enough,
            // and a package without any status row is kept.
            if (r.Name == p.Name && r.Type == model::kPackageTypeVendor && !Succeeded(r)) {
                failedVendor = true;
                break;
            }
        }
        (failedVendor ? setAside : kept).push_back(p);
    }
    // With no failed vendor package the manifest keeps its content and order; otherwise restored
    // entries end up after the kept ones.
    if (setAside.empty()) return nullptr;
    for (const auto& failed : setAside) {
        for (const auto& o : old.value.Packages) {
            // An old entry of the same name but of another type is not put back.
            if (o.Name != failed.Name || o.Type != model::kPackageTypeVendor) continue;
            auto fp = Fingerprint(o);
            if (fp.err) {
                return keelkit::Errorf(
                    "Failed to calculate md5 checksum for package %+v, error: %+v", o.Name, fp.err);
            }
            // insert reports false for a fingerprint already seen, so identical entries in the old
            // manifest are added once.
            if (!present.insert(fp.value).second) continue;
            kept.push_back(o);
            log.Info(tx.TransactionID,
                     "Adding failed vendor package %+v with MD5=%s to new manifest",
                     model::RecordText(o), fp.value);
        }
    }
    manifest.Packages = std::move(kept);
    return nullptr;
}

// The row's status picks the source of the next local manifest. Success starts from the downloaded
// manifest in the temp folder, partial success from the existing local one. Failure or any other
// status returns no error and leaves the file alone. Both active branches fill result and failed,
// then share the write at the end.
keelkit::Error packageManagerDalImpl::UpdateLocalManifest(model::Transaction& tx,
                                                          const InstallationStatus& row) {
    log.Info(tx.TransactionID, "Updating the local manifest for manifest : %+v",
             model::RecordText(row));
    const std::string localPath = conf->CoreConfig()->OtherFileLocation.GlobalManifest;
    GlobalManifest result;
    keelkit::Error failed;
    if (row.Status == model::kStatusFailure) {
        log.Info(tx.TransactionID,
                 "Autoupdate failed, Manifest on local canot be updated for version %s as manifest "
                 "status is %s",
                 row.Version, row.Status);
        return nullptr;
    } else if (row.Status == model::kStatusSuccess) {
        std::string path = keelkit::platform::JoinPath(tempFolder(), kManifestFileName);
        auto fresh = readV1(path);
        if (fresh.err) {
            log.Error(tx.TransactionID, "ErrFailedToProcess",
                      "Error Deserializing Json, filePath: %s, Error: (%+v)", path, fresh.err);
            failed = keelkit::exception::New("ErrNewManifestNotRead");
        } else {
            result = std::move(fresh.value);
            // result is already filled when this fails, but the check of failed below keeps it
            // from being written.
            failed = ProcessVendorPackageOnSuccess(tx, result, row);
        }
    } else if (row.Status == model::kStatusPartialSuccess) {
        auto old = readV1(localPath);
        if (old.err) {
            log.Error(tx.TransactionID, "ErrFailedToProcess",
                      "Error Deserializing Json, filePath: %s, Error: (%+v)", localPath, old.err);
            failed = OldManifestNotRead(old.err);
        } else {
            // Starts from the old manifest and updates just the packages that succeeded. With a
            // and b at 1, a row that has a at 2 succeeded and b at 2 failed gives a 2 and b 1. The
            // manifest's own Version stays the old one.
            result = std::move(old.value);
            for (const auto& r : row.PackageStatus) {
                if (!Succeeded(r)) continue;
                for (auto& p : result.Packages) {
                    if (p.Name != r.Name) continue;
                    p.Version = r.Version;
                    p.SourceURL = r.SourceURL;
                }
            }
        }
    } else {
        log.Info(tx.TransactionID,
                 "Manifest on local canot be updated for version %s as manifest status is %s",
                 row.Version, row.Status);
        return nullptr;
    }
    // Both branches report errors here, ahead of the write, so the local file keeps its previous
    // content.
    if (failed) {
        log.Debug(tx.TransactionID,
                  "Manifest on local canot be updated for version %s as manifest status is %s and "
                  "error is %v",
                  row.Version, row.Status, failed);
        return failed;
    }
    // The whole text is built before the file is touched, so a serialisation error also leaves the
    // old manifest in place. Mode 0644 lets everyone read it and only the owner write.
    auto text = serializer.WriteByteStream(result);
    if (text.err) return text.err;
    return keelkit::platform::WriteFileAtomic(localPath, text.value, 0644);
}

}  // namespace hostwarden::dal
