/*
 * Deletes old files and emptied folders below one folder of the product directory, pass after
 * pass, until the loop is stopped. Each pass first asks the package manager whether an
 * installation is running and, if not, lets ClearFolder open the folder and start a walk. The walk
 * handles a folder's contents before the folder itself and reaches entries through open
 * descriptors; the path text serves the name filters and the log. One cutoff, taken when the walk
 * is set up, judges all entries, and a failure on one entry is logged without stopping the others.
 */
#include "hostwarden/clean/clean.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/frame.h"
#include "hostwarden/model/model.h"
#include "keelkit/exception/exception.h"
#include "keelkit/platform/fd.h"
#include "keelkit/platform/sleeper.h"
#include "keelkit/runtime/util/format.h"

namespace hostwarden::clean {

namespace {

using Clock = std::chrono::system_clock;
using keelkit::platform::UniqueFd;

constexpr const char* kFileOp = "ErrFailedFileOperation";

// Fractions finer than the clock's tick are cut off: with microsecond ticks, 10 s and 1999 ns
// becomes 10.000001 s.
Clock::time_point ModTime(const struct stat& st) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

keelkit::Error SysErr(const char* op, const std::string& path, int errnum) {
    return keelkit::exception::NewSystemError(op, path, errnum);
}

// The names in an open folder (without "." and ".."), in name order. Read
// through a copy of the descriptor, so the caller's stays usable.
keelkit::Result<std::vector<std::string>> List(int dirFd, const std::string& path) {
    int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return {{}, SysErr("open", path, errno)};
    // On success the stream owns the copy and closedir closes it. On failure the copy must be
    // closed here, with errno saved first because close may change it.
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        const int e = errno;
        ::close(copy);
        return {{}, SysErr("open", path, e)};
    }
    ::rewinddir(dir);  // the copy shares the offset of an earlier listing
    std::vector<std::string> names;
    // A null from readdir means either the end or an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    // Saved before closedir can overwrite it. After a read error the names gathered so far are
    // dropped, so callers never act on a partial list.
    const int e = errno;
    ::closedir(dir);
    if (e != 0) return {{}, SysErr("readdirent", path, e)};
    std::sort(names.begin(), names.end());
    return {std::move(names), nullptr};
}

// One pass's walk below the open "tmp" folder.
class Walk {
  public:
    Walk(keelkit::logger::Log& log, std::string tx, Clock::time_point cutoff,
         std::string productType)
        : log(log), tx(std::move(tx)), cutoff(cutoff), productType(std::move(productType)) {}

    // Examines every entry of the open folder `dirFd` at `path`.
    void Entries(int dirFd, const std::string& path, const std::vector<std::string>& names,
                 int depth) {
        for (const auto& name : names) Examine(dirFd, name, path + "/" + name, depth);
    }

  private:
    void Examine(int parentFd, const std::string& name, const std::string& path, int depth) {
        struct stat st {};
        // Without following links, a link to a folder is not reported as a folder, so it goes to
        // File and its target is not entered.
        if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            log.Error(tx, kFileOp, "Unable find file type. Error : %v",
                      SysErr("lstat", path, errno));
            return;
        }
        if (!S_ISDIR(st.st_mode)) {
            File(parentFd, name, path, st);
            return;
        }
        // The whole path is searched, not just the name, so below a folder that carries the
        // product type every deeper folder passes as well.
        if (path.find(productType) == std::string::npos) return;
        Folder(parentFd, name, path, depth + 1);
    }

    // A file, or a link judged by its own time: removed when old enough.
    void File(int parentFd, const std::string& name, const std::string& path,
              const struct stat& st) {
        if (path.find("Velmora") == std::string::npos) return;
        // The comparison is strict. With a limit of 24 hours and a pass at noon, a file from
        // exactly noon yesterday stays and one a second older goes.
        if (!(ModTime(st) < cutoff)) return;
        if (::unlinkat(parentFd, name.c_str(), 0) != 0) {
            log.Error(tx, kFileOp, "Unable to delete file: File Name : %s : Error : %v", path,
                      SysErr("remove", path, errno));
        }
    }

    // Entries of the top folder arrive with depth 1, so folders down to level kMaxDepth are
    // entered and deeper ones are logged and left. Each level keeps a descriptor open while its
    // children are handled, so the limit bounds open descriptors as well as recursion.
    void Folder(int parentFd, const std::string& name, const std::string& path, int depth) {
        if (depth > kMaxDepth) {
            log.Error(tx, kFileOp, "Unable to read directory. Error : %v",
                      keelkit::Errorf("open %s: more than %d folder levels", path, kMaxDepth));
            return;
        }
        // O_NOFOLLOW: a link put here since the look above makes this fail,
        // so the walk never steps out of the folder it cleans.
        UniqueFd fd(
            ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            log.Error(tx, kFileOp, "Unable to read directory. Error : %v",
                      SysErr("open", path, errno));
            return;
        }
        auto names = List(fd.Get(), path);
        // After a failed listing the name list is empty, so no entry is touched and the second
        // listing decides about the folder.
        if (names.err) log.Error(tx, kFileOp, "Unable to read directory. Error : %v", names.err);
        // Its own time as it was before anything in it goes.
        struct stat st {};
        // Deleting an entry renews the folder's modification time; read afterwards, it would make
        // an old folder look new and keep it.
        if (::fstat(fd.Get(), &st) != 0) {
            log.Error(tx, kFileOp, "checkAndRemoveDir: Unable to read directory. Error : %v",
                      SysErr("stat", path, errno));
            return;
        }
        Entries(fd.Get(), path, names.value, depth);
        // Listed again because young files, filtered names and failed deletions may remain, and so
        // may entries added during the walk.
        auto left = List(fd.Get(), path);
        if (left.err) {
            log.Error(tx, kFileOp, "Unable to check empty directory. Error : %v", left.err);
            return;
        }
        if (!left.value.empty() || path.find("Velmora") == std::string::npos ||
            !(ModTime(st) < cutoff)) {
            return;
        }
        // AT_REMOVEDIR removes only an empty folder, and never a link.
        if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) {
            log.Error(tx, kFileOp, "Unable to delete Directory: Directory Name : %s : Error : %v",
                      path, SysErr("remove", path, errno));
        }
    }

    keelkit::logger::Log& log;
    const std::string tx;
    const Clock::time_point cutoff;
    const std::string productType;
};

}  // namespace

// The Factory and the logger are held by reference and must outlive the Cleaner.
Cleaner::Cleaner(model::Factory& f, CleanerHost h, keelkit::logger::Log& l)
    : factory(f), host(std::move(h)), log(l) {}

// Returns an error only when the product path or the age limit is unusable. Trouble with opening
// or listing the folder is logged here and returns no error, so the caller does not log it twice.
keelkit::Error Cleaner::ClearFolder(const std::string& tx) {
    auto cfg = conf::Get();
    auto init = factory.GetServiceInit();
    const std::string product = init ? init->GetVelmoraPath() : std::string();
    // An empty product path would turn the target into a folder directly below the file system
    // root.
    if (product.empty()) return keelkit::exception::New("Velmora directory path is empty");
    const int hours = cfg->CoreStaticConfig()->RemoveOldFileTimeHR;
    // Zero hours would put the cutoff at the present and a negative number in the future, so files
    // just written would count as old.
    if (hours <= 0) {
        return keelkit::Errorf(
            "RemoveOldFileTimeHR should not have zero or negative value. Got value : %v", hours);
    }
    const auto cutoff = Clock::now() - std::chrono::hours(hours);
    const std::string tmp = product + "/" + directoryToClean;

    UniqueFd fd(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        log.Error(tx, kFileOp, "Unable to read directory. Error : %v", SysErr("open", tmp, errno));
        return nullptr;
    }
    auto names = List(fd.Get(), tmp);
    if (names.err) {
        log.Error(tx, kFileOp, "Unable to read directory. Error : %v", names.err);
        return nullptr;
    }
    // The walk starts with the folder's entries at depth 0, so the folder itself is never a
    // candidate for removal.
    Walk(log, tx, cutoff, model::ProductType.Get()).Entries(fd.Get(), tmp, names.value, 0);
    return nullptr;
}

// Gives true only when the package manager reports a running installation. With no package
// manager, or when the status cannot be read, the answer is false and the pass goes on to clean.
bool Cleaner::installationInProgress(const std::string& tx) {
    auto pm = host.PackageManager ? host.PackageManager() : nullptr;
    if (!pm) return false;
    auto inProgress = pm->IsInstallationStatusInProgressSrv(tx);
    log.Debug(tx, "In progress flag : %v , ERROR : %v", inProgress.value, inProgress.err);
    if (inProgress.err) {
        log.Error(tx, "DBConnectionFailed", "Unable to reterive record from DB. Error : %v",
                  inProgress.err);
        return false;
    }
    return inProgress.value;
}

// The flag works both ways: on entry it tells whether the last pass crashed, on return whether to
// repeat without waiting. A first crash turns false into true; a second in a row turns it back to
// false, so the loop sleeps. A pass that finishes, even with an error from ClearFolder, sets it to
// false.
void Cleaner::passGuarded(const std::string& tx, bool& againAtOnce) {
    try {
        if (!installationInProgress(tx)) {
            if (auto err = ClearFolder(tx)) {
                log.Error(tx, "ErrFailedToProcess", "Unable to complete folder cleaner. Error : %v",
                          err);
            }
        }
        againAtOnce = false;
    } catch (...) {
        log.Error(tx, "ErrFailedToProcess",
                  "Folder Cleaner crashed with : %v error and trace is : %s",
                  model::CrashText(std::current_exception()),
                  keelkit::util::Sprintf("%+v", keelkit::exception::Stack::Capture()));
        // Once more at once; a pass that crashes again waits for the next day.
        againAtOnce = !againAtOnce;
    }
}

// The first pass runs at once, before any sleep.
void Cleaner::StartFolderCleanerRecovered(model::Loop& loop, const std::string& tx) {
    log.Debug(tx, "StartFolderCleanerRecovered started");
    bool crashed = false;
    for (;;) {
        passGuarded(tx, crashed);
        if (crashed) {
            // An immediate repeat skips the Sleep below, where a stop would otherwise be noticed,
            // so it is checked here.
            if (loop.Stopping()) return;
            continue;
        }
        if (!loop.Sleep(keelkit::platform::Scaled(kPassInterval))) return;
    }
}

}  // namespace hostwarden::clean
