// legacycfgexists, envfromlegacycfg and clean_rollback.
#include "keelkit/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "keelkit/platform/fd.h"
#include "keelkit/platform/paths.h"
#include "keelkit/platform/root.h"
#include "keelkit/platform/sleeper.h"
#include "tovrel/handlers/handlers.h"
#include "tovrel/util/log.h"
#include "tovrel/util/util.h"

namespace tovrel::handlers {

namespace {

using keelkit::Error;
using keelkit::exception::NewSystemError;

// Copies a legacy settings file, reads the environment out of one, and removes a product folder
// tree during a rollback. Removal starts in DeleteFolder: RefusalReason screens the text of the
// path, Walk opens the folders above the target and hands back the last one as a descriptor, and
// IsEmpty and DeleteVelmora then work from that descriptor and a bare name. LegacyCfgExists goes
// through copyFileContents for both the copy and its backup. Errors travel upward as Error values,
// null meaning success, and the command functions log them.
void WriteStdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Closes now and answers the close's error.
    Error Close(const std::string& path) {
        // The field is emptied before the close, so the destructor cannot close the same number a
        // second time, even when this close fails. An empty holder answers success.
        int f = fd;
        fd = -1;
        if (f >= 0 && ::close(f) != 0) return NewSystemError("close", path, errno);
        return nullptr;
    }
};

// Copies from the current offset of `from` until read answers 0, at most 65536 bytes at a time:
// 150000 bytes need at least three reads with data (65536, 65536 and 18928) and one that ends the
// loop. The two names serve only the error texts. A failure leaves a partial copy in `to`, which
// the caller has to discard.
Error CopyBytes(int from, int to, const std::string& source, const std::string& destination) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return NewSystemError("read", source, errno);
        }
        if (n == 0) return nullptr;
        if (!keelkit::platform::WriteAll(to, std::string_view(buf, static_cast<std::size_t>(n)))) {
            return NewSystemError("write", destination, errno);
        }
    }
}

// Removes the entry `name` of the folder `dirfd` with everything below it,
// never following a link: a link is removed itself.
Error RemoveAt(int dirfd, const std::string& name, const std::string& shown) {
    // A plain unlink comes first because it handles files and links alike, so a link to a folder
    // goes here without a descent. A name that is already gone counts as removed.
    if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return nullptr;
    // Unlinking a folder fails with EISDIR on Linux and with EPERM on systems such as macOS; only
    // these two lead on to opening the name as a folder.
    if (errno != EISDIR && errno != EPERM) return NewSystemError("unlinkat", shown, errno);
    // The name may have been replaced since the unlink, so the flags make the open fail on a link
    // or a plain file instead of descending into it.
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return nullptr;
        return NewSystemError("openat", shown, errno);
    }
    // On success the stream owns fd and closedir closes it. On failure it is still ours to close,
    // and errno is saved first because close may change it.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        int e = errno;
        ::close(fd);
        return NewSystemError("fdopendir", shown, e);
    }
    Error first;
    while (dirent* entry = ::readdir(dir)) {
        std::string child = entry->d_name;
        if (child == "." || child == "..") continue;
        // A child that cannot be removed does not stop the others. The loop goes on, and the first
        // error is the one reported.
        Error err = RemoveAt(::dirfd(dir), child, shown + "/" + child);
        if (err && !first) first = err;
    }
    ::closedir(dir);
    // The folder goes last because AT_REMOVEDIR needs it empty. When a child stayed behind, this
    // call fails too, and the child's error is kept because it names the cause.
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
        first = NewSystemError("unlinkat", shown, errno);
    }
    return first;
}

// Why clean_rollback must not touch `folder`; "" when it may.
std::string RefusalReason(const std::string& folder) {
    if (folder.find("LOG=") != std::string::npos) return "a log argument is not a folder";
    if (folder.empty()) return "no folder given";
    if (folder.front() != '/') return "not an absolute path";
    std::string cleaned = keelkit::platform::CleanPath(folder);
    if (cleaned == "/") return "the file system root";
    std::string target = keelkit::platform::Path(cleaned);
    std::string root = keelkit::platform::Path(kProductRoot);
    // The slash added to the root stops names that merely share its beginning: without a root
    // prefix, /opt/Velmora/data passes and /opt/VelmoraOld is refused. Walk relies on this test
    // when it cuts the root's length off the target.
    if (target != root && target.rfind(root + "/", 0) != 0) return "outside the product folder";
    return {};
}

// The folder clean_rollback works on, reached without following a link:
// `parent` is the open folder that holds it, `name` its name there.
struct Walked {
    keelkit::platform::UniqueFd parent;
    std::string name;
};

// Walks `target` (the product root or a path below it, root prefix applied)
// from the product's parent folder, opening each folder on the way with
// O_NOFOLLOW. A link at any component, the last one included, fails the walk.
keelkit::Result<Walked> Walk(const std::string& target) {
    const std::string root = keelkit::platform::Path(kProductRoot);
    // The folder that holds the product belongs to the system: taken as it is.
    const std::string top = keelkit::platform::DirOf(root);
    keelkit::platform::UniqueFd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return {{}, NewSystemError("open", top, errno)};
    // Without a root prefix, /opt/Velmora/a/b gives the names Velmora, a and b below /opt. The
    // loop opens Velmora and then a, and the result is the descriptor of a with the name b. For
    // the product root itself the list holds one name, the loop does not run, and the parent is
    // /opt.
    std::vector<std::string> names{keelkit::platform::BaseOf(root)};
    std::string_view rest = std::string_view(target).substr(root.size());
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (!part.empty()) names.emplace_back(part);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    std::string shown = top;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        shown += "/" + names[i];
        keelkit::platform::UniqueFd next(
            ::openat(dir.Get(), names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            return {{},
                    errno == ELOOP || errno == ENOTDIR
                        ? keelkit::Errorf("%s is a link or not a folder", shown)
                        : NewSystemError("open", shown, errno)};
        }
        dir = std::move(next);
    }
    struct stat st {};
    // A missing last component is no error: fstatat fails, the link test is skipped, and the
    // removal later treats the missing name as done.
    if (::fstatat(dir.Get(), names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
        return {{}, keelkit::Errorf("%s is a link", target)};
    }
    return {Walked{std::move(dir), names.back()}, nullptr};
}

}  // namespace

Error copyFileContents(const std::string& source, const std::string& destination) {
    Fd in;
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The flag is taken off
    // again once fstat has shown a regular file.
    in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in.fd < 0) return NewSystemError("open", source, errno);
    struct stat src {};
    if (::fstat(in.fd, &src) != 0) return NewSystemError("stat", source, errno);
    if (!S_ISREG(src.st_mode)) return keelkit::Errorf("read %s: not a regular file", source);
    ::fcntl(in.fd, F_SETFL, ::fcntl(in.fd, F_GETFL) & ~O_NONBLOCK);

    // We run as root: a link at the destination's name would let whoever
    // planted it choose the file we overwrite and the mode it gets.
    struct stat dst {};
    if (::lstat(destination.c_str(), &dst) == 0) {
        if (S_ISLNK(dst.st_mode)) {
            return keelkit::Errorf("copy %s to %s: the destination is a symbolic link", source,
                                   destination);
        }
        // Device and inode together identify a file, so hard links and differently spelled paths
        // to the same file are caught as well.
        if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
            return keelkit::Errorf("copy %s to %s: source and destination are the same file",
                                   source, destination);
        }
    } else if (errno != ENOENT) {
        return NewSystemError("stat", destination, errno);
    }

    // The copy goes to a new file beside the destination and is renamed over
    // it once complete: the rename replaces whatever stands at the name (a
    // link put there since is replaced, not followed), and a failed copy
    // leaves the old destination as it was.
    std::string tmpl = keelkit::platform::DirOf(destination) + "/." +
                       keelkit::platform::BaseOf(destination) + ".tmp-XXXXXX";
    // mkostemp replaces the six X characters in place, so it needs a writable buffer with a
    // terminating zero. Staying in the destination's folder also keeps both names on one file
    // system, which rename requires.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    Fd out;
    out.fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (out.fd < 0) return NewSystemError("create temporary file for", destination, errno);
    const std::string tmp(name.data());
    auto fail = [&](Error err) {
        (void)out.Close(tmp);
        ::unlink(tmp.c_str());
        return err;
    };
    if (Error err = CopyBytes(in.fd, out.fd, source, destination)) return fail(err);
    // Permissions and the sticky bit; a copy never gains set-user or
    // set-group rights from a file we were pointed at.
    if (::fchmod(out.fd, src.st_mode & 01777) != 0)
        return fail(NewSystemError("chmod", destination, errno));
    // The data is forced to disk before the rename, so that a crash does not leave the
    // destination's name on a file whose content was never written.
    if (::fsync(out.fd) != 0) return fail(NewSystemError("sync", destination, errno));
    // Some file systems report a late write error only at close, so the rename has to wait for
    // this answer.
    if (Error err = out.Close(destination)) {
        ::unlink(tmp.c_str());
        return err;
    }
    if (::rename(tmp.c_str(), destination.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return NewSystemError("rename", destination, e);
    }
    Fd folder;
    folder.fd =
        ::open(keelkit::platform::DirOf(destination).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // This makes the rename itself durable. The new file already stands in place, so a failure
    // here does not change the result.
    if (folder.fd >= 0) (void)::fsync(folder.fd);
    return in.Close(source);
}

int LegacyCfgExists(const model::Config&, const std::string& source, std::string destination,
                    std::string_view backupWord, const std::string& cwd) {
    std::string answer = "No";
    // The destructor writes whatever `answer` holds when the function returns. It keeps a
    // reference, so the change to "Yes" at the end counts, and the early returns print "No"
    // without an output call of their own.
    struct Answer {
        std::string& word;
        ~Answer() { WriteStdout(word); }
    } write{answer};

    if (destination.empty()) {
        destination = cwd + "/" + keelkit::platform::BaseOf(source);
        util::Logf("legacycfgexists: Destination path not specified. Defaulting to : %s",
                   destination);
    }
    util::LogLine("legacycfgexists: Checking if legacy config file present in path specified");
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
        util::Logf("legacycfgexists: Error while checking for source file : %v",
                   NewSystemError("stat", source, errno));
        return 1;
    }
    util::LogLine(
        "legacycfgexists: Successfully determined legacy config file present in predefined "
        "location");
    if (!S_ISREG(st.st_mode)) {
        util::LogLine("legacycfgexists: Error processing non regular type source file");
        return 1;
    }
    if (Error err = copyFileContents(source, destination)) {
        util::Logf("legacycfgexists: Error while copying file from source to destination : %v",
                   err);
        return 1;
    }
    util::LogLine("legacycfgexists: Successfully copied legacy config file to 1.0 setup directory");
    if (backupWord == "createbackup") {
        // The backup is made from the fresh copy, not from the source, and replaces an older
        // backup. If it fails, the answer stays "No" although the copy is already in place.
        if (Error err = copyFileContents(destination, destination + ".backup")) {
            util::Logf("legacycfgexists: Error while creating backup for destination file : %v",
                       err);
            return 1;
        }
    }
    answer = "Yes";
    return 0;
}

void EnvFromLegacyCfg(const std::string& path) {
    auto content = util::ReadSettingsFile(path);
    if (content.err) {
        util::Logf("envfromlegacycfg: Failed to set ENV %s: %v", path, content.err);
        // With the text emptied neither host can be found, so an unreadable file answers PROD.
        content.value.clear();
    }
    std::string env = "PROD";
    // The whole text is searched without parsing, and the order decides: a file that names both
    // hosts answers INT.
    if (content.value.find(kIntUpdateHost) != std::string::npos) {
        env = "INT";
    } else if (content.value.find(kQaUpdateHost) != std::string::npos) {
        env = "QA";
    }
    WriteStdout(env);
}

// The value is also false when the folder cannot be opened, so a caller that looks at the value
// alone treats a missing folder like one with content.
keelkit::Result<bool> IsEmpty(int parentFd, const std::string& name, const std::string& shown) {
    int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {false, NewSystemError("open", shown, errno)};
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        int e = errno;
        ::close(fd);
        return {false, NewSystemError("open", shown, e)};
    }
    bool empty = true;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view entryName = entry->d_name;
        if (entryName != "." && entryName != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return {empty, nullptr};
}

Error DeleteVelmora(int parentFd, const std::string& name, const std::string& shown) {
    return RemoveAt(parentFd, name, shown);
}

void removeDrevoodBkp(int parentFd, const std::string& parent) {
    std::string backup = parent + "/" + "DREVOODBKP";
    util::Logf("removing DREVOODBKP  folder if exist from path  : %s", backup);
    if (Error err = DeleteVelmora(parentFd, "DREVOODBKP", backup)) {
        util::Logf("error while removing DREVOODBKP  folder from path  : %v", err);
    }
}

void DeleteFolder(const model::Config&, const std::string& folder) {
    if (std::string reason = RefusalReason(folder); !reason.empty()) {
        util::Logf("clean_rollback: nothing removed for %q: %s", folder, reason);
        return;
    }
    const std::string target = keelkit::platform::Path(keelkit::platform::CleanPath(folder));
    // The path is walked again after every wait: what stood on it before may
    // have been swapped for a link in between.
    auto walk = [&]() -> std::optional<Walked> {
        auto walked = Walk(target);
        if (walked.err) {
            util::Logf("clean_rollback: nothing removed for %q: %v", folder, walked.err);
            return std::nullopt;
        }
        return std::move(walked.value);
    };
    // This first walk only decides whether to go on, so an unsuitable path is refused before the
    // wait. Its descriptor is closed again at once.
    if (!walk()) return;
    util::LogLine("Calling Delete Folder function on rollback");
    // The failed installation's processes get time to end.
    keelkit::platform::SleepScaled(std::chrono::seconds(15));
    auto walked = walk();
    if (!walked) return;
    // A folder that is missing by now takes this branch too, since IsEmpty answers false with its
    // error; DeleteVelmora then finds nothing and succeeds.
    if (auto empty = IsEmpty(walked->parent.Get(), walked->name, target); !empty.value) {
        util::LogLine("Attempting first delete for Velmora");
        if (Error err = DeleteVelmora(walked->parent.Get(), walked->name, target)) {
            util::Logf("Error while deleting the folder : %v", err);
        }
    }
    if (IsEmpty(walked->parent.Get(), walked->name, target).value) {
        util::LogLine("All data cleared during Rollabck!!!!");
    } else {
        keelkit::platform::SleepScaled(std::chrono::seconds(30));
        // The assignment releases the parent held since the previous walk, so the last delete
        // starts from folders opened after the wait.
        walked = walk();
        if (!walked) return;
        util::LogLine("Attempting last delete for Velmora");
        if (Error err = DeleteVelmora(walked->parent.Get(), walked->name, target)) {
            util::Logf("Error while deleting the folder : %v", err);
        }
    }
    removeDrevoodBkp(walked->parent.Get(), keelkit::platform::DirOf(target));
}

}  // namespace tovrel::handlers
