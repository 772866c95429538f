// legacycfgexists, envfromlegacycfg and clean_rollback.
#include "keelkit/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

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
        int f = fd;
        fd = -1;
        if (f >= 0 && ::close(f) != 0) return NewSystemError("close", path, errno);
        return nullptr;
    }
};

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
    if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return nullptr;
    if (errno != EISDIR && errno != EPERM) return NewSystemError("unlinkat", shown, errno);
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return nullptr;
        return NewSystemError("openat", shown, errno);
    }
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
        Error err = RemoveAt(::dirfd(dir), child, shown + "/" + child);
        if (err && !first) first = err;
    }
    ::closedir(dir);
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
    if (target != root && target.rfind(root + "/", 0) != 0) return "outside the product folder";
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return "a link";
    return {};
}

}  // namespace

Error copyFileContents(const std::string& source, const std::string& destination) {
    Fd in;
    in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in.fd < 0) return NewSystemError("open", source, errno);
    struct stat src {};
    if (::fstat(in.fd, &src) != 0) return NewSystemError("stat", source, errno);
    if (!S_ISREG(src.st_mode)) return keelkit::Errorf("read %s: not a regular file", source);
    ::fcntl(in.fd, F_SETFL, ::fcntl(in.fd, F_GETFL) & ~O_NONBLOCK);

    Fd out;
    out.fd = ::open(destination.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (out.fd < 0) return NewSystemError("open", destination, errno);
    struct stat dst {};
    if (::fstat(out.fd, &dst) != 0) return NewSystemError("stat", destination, errno);
    // Cutting the destination to zero would destroy a source that is the same file.
    if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
        return keelkit::Errorf("copy %s to %s: source and destination are the same file", source,
                               destination);
    }
    if (::ftruncate(out.fd, 0) != 0) return NewSystemError("truncate", destination, errno);
    if (Error err = CopyBytes(in.fd, out.fd, source, destination)) return err;
    // Permissions and the sticky bit; a copy never gains set-user or
    // set-group rights from a file we were pointed at.
    if (::fchmod(out.fd, src.st_mode & 01777) != 0)
        return NewSystemError("chmod", destination, errno);
    if (::fsync(out.fd) != 0) return NewSystemError("sync", destination, errno);
    if (Error err = out.Close(destination)) return err;
    return in.Close(source);
}

int LegacyCfgExists(const model::Config&, const std::string& source, std::string destination,
                    std::string_view backupWord, const std::string& cwd) {
    std::string answer = "No";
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
        content.value.clear();
    }
    std::string env = "PROD";
    if (content.value.find(kIntUpdateHost) != std::string::npos) {
        env = "INT";
    } else if (content.value.find(kQaUpdateHost) != std::string::npos) {
        env = "QA";
    }
    WriteStdout(env);
}

keelkit::Result<bool> IsEmpty(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return {false, NewSystemError("open", folder, errno)};
    bool empty = true;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return {empty, nullptr};
}

Error DeleteVelmora(const std::string& path) {
    std::string cleaned = keelkit::platform::CleanPath(path);
    return RemoveAt(AT_FDCWD, cleaned, cleaned);
}

void removeDrevoodBkp(const std::string& folder) {
    std::string backup =
        keelkit::platform::DirOf(keelkit::platform::CleanPath(folder)) + "/" + "DREVOODBKP";
    util::Logf("removing DREVOODBKP  folder if exist from path  : %s", backup);
    if (Error err = DeleteVelmora(backup)) {
        util::Logf("error while removing DREVOODBKP  folder from path  : %v", err);
    }
}

void DeleteFolder(const model::Config&, const std::string& folder) {
    if (std::string reason = RefusalReason(folder); !reason.empty()) {
        util::Logf("clean_rollback: nothing removed for %q: %s", folder, reason);
        return;
    }
    const std::string target = keelkit::platform::Path(keelkit::platform::CleanPath(folder));
    util::LogLine("Calling Delete Folder function on rollback");
    // The failed installation's processes get time to end.
    keelkit::platform::SleepScaled(std::chrono::seconds(15));
    if (auto empty = IsEmpty(target); !empty.value) {
        util::LogLine("Attempting first delete for Velmora");
        if (Error err = DeleteVelmora(target)) {
            util::Logf("Error while deleting the folder : %v", err);
        }
    }
    if (IsEmpty(target).value) {
        util::LogLine("All data cleared during Rollabck!!!!");
    } else {
        keelkit::platform::SleepScaled(std::chrono::seconds(30));
        util::LogLine("Attempting last delete for Velmora");
        if (Error err = DeleteVelmora(target)) {
            util::Logf("Error while deleting the folder : %v", err);
        }
    }
    removeDrevoodBkp(target);
}

}  // namespace tovrel::handlers
