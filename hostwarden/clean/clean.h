// The temporary-folder cleaner: keeps "tmp" below the product folder (where
// updates are downloaded and unpacked) from growing. Once a day it removes
// the files and the empty folders in it that were last modified more than
// RemoveOldFileTimeHR hours ago (static configuration, read at every pass),
// unless the package status store says an installation is in progress.
//
//   clean::Cleaner cleaner(factory, {[] { return packageManagerService(); }});
//   model::Loop task("startFolderCleaner",
//                    [&](model::Loop& l) { cleaner.StartFolderCleanerRecovered(l, tx); });
//
// What a pass touches:
//   - a file (or a symbolic link, judged by its own modification time) only
//     when its path holds "Velmora";
//   - a folder is descended into only when its path holds the product type;
//     it is removed when it is empty after its entries were examined, its
//     path holds "Velmora" and its own modification time, read before
//     anything in it was removed, is older than the limit;
//   - "tmp" itself is never removed.
// The walk never leaves "tmp": every folder is opened relative to its parent
// without following a link (a link that stands where a folder stood makes
// the open fail), and a link is removed as a link, its target untouched.
// Folders deeper than kMaxDepth levels are left alone (each open level holds
// a descriptor).
//
// Failures: no failure stops the loop. A failed question about installations
// counts as "none in progress"; a failed pass is logged and tried again the
// next day; files that cannot be examined or removed are logged and skipped.
// A crash of a pass is logged and the pass runs again at once; a second crash
// in a row waits for the next day instead of spinning.
//
// Threads: the loop body runs on its loop's thread; ClearFolder may run from
// any thread, but two passes over the same folder at once are not useful.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "hostwarden/model/factory.h"
#include "hostwarden/model/loop.h"
#include "hostwarden/model/packages.h"
#include "keelkit/exception/error.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::clean {

// The folder below the product folder that the cleaner keeps.
inline constexpr const char* directoryToClean = "tmp";
// The pause between two passes (divided by VELMORA_TIME_SCALE).
inline constexpr std::chrono::hours kPassInterval{24};
// Folder levels below "tmp" that a pass descends into.
inline constexpr int kMaxDepth = 64;

// What the cleaner needs beyond the Factory, filled by the composition root.
struct CleanerHost {
    // A package manager service (its status store says whether an
    // installation is in progress); none counts as "no installation".
    std::function<std::shared_ptr<model::PackageManagerService>()> PackageManager;
};

class Cleaner {
  public:
    Cleaner(model::Factory& factory, CleanerHost host,
            keelkit::logger::Log& log = keelkit::logger::Get());

    // The daily loop: a pass at once, then one every kPassInterval after the
    // end of the previous one; returns when the loop stops.
    void StartFolderCleanerRecovered(model::Loop& loop, const std::string& transactionID);

    // One pass over "tmp" below the product folder. Errors: an empty product
    // folder, a limit of zero or below. Entries that cannot be examined or
    // removed are logged, not returned.
    keelkit::Error ClearFolder(const std::string& transactionID);

  private:
    bool installationInProgress(const std::string& transactionID);
    void passGuarded(const std::string& transactionID, bool& againAtOnce);

    model::Factory& factory;
    CleanerHost host;
    keelkit::logger::Log& log;
};

}  // namespace hostwarden::clean
