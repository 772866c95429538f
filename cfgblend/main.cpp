// cfgblend: merges a JSON delta file into a JSON configuration file, and
// copies, renames and removes files for the installation scripts.
//
//   cfgblend merge <mode> <source> <delta> [<destination>]   mode "+" add, "-" remove, else equal
//   cfgblend move <from> <to>                                copy from over to (from stays)
//   cfgblend rename <from> <to>
//   cfgblend removefile <a> <b> <file>                       removes the third operand
//
// The command word is compared without regard to case. Everything is reported
// in "cfgblend.log" in the working folder; the exit status is 0 whatever
// happens (2 when the log cannot be opened).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "cfgblend/merge/merge.h"
#include "keelkit/strings/strings.h"

namespace {

using cfgblend::merge::PathError;

constexpr std::string_view kUsage =
    "Usage: \n$ cfgblend merge/copy <source.file> <delta.file> [<destination.file>]\n\n# if "
    "<destination.file> is not passed, it is set to <source.file>";

// Appends entries to cfgblend.log: "YYYY/MM/DD hh:mm:ss file:line: text" (UTC),
// the operands of one entry separated by one blank.
class Logger {
  public:
    bool Open(std::string& error) {
        fd_ = ::open("cfgblend.log", O_WRONLY | O_APPEND | O_CREAT | O_SYNC | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            error = PathError("open", "cfgblend.log", errno).Text();
            return false;
        }
        return true;
    }

    void Println(std::initializer_list<std::string_view> operands,
                 std::source_location where = std::source_location::current()) {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        ::gmtime_r(&now, &tm);
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        std::string_view file = where.file_name();
        if (auto slash = file.rfind('/'); slash != std::string_view::npos) {
            file.remove_prefix(slash + 1);
        }
        std::string line = stamp;
        line += file;
        line += ":" + std::to_string(where.line()) + ": ";
        bool first = true;
        for (auto op : operands) {
            if (!first) line += ' ';
            first = false;
            line += op;
        }
        if (line.empty() || line.back() != '\n') line += '\n';
        (void)cfgblend::merge::WriteAll(fd_, line);  // a line that cannot be logged is lost
    }

  private:
    int fd_ = -1;
};

Logger logger;  // the log writer

// False only when the path names nothing; any other failure to look is left
// to the open that follows, which logs its reason.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// Removing `to` would remove the file that `from` names (also through a link
// at `from`). A link at `to` is a name of its own, not followed: the move
// replaces it with a copy.
bool SameFile(const std::string& from, const std::string& to) {
    struct stat sf {};
    struct stat st {};
    return ::stat(from.c_str(), &sf) == 0 && ::lstat(to.c_str(), &st) == 0 &&
           sf.st_dev == st.st_dev && sf.st_ino == st.st_ino;
}

void removeFile(const std::string& path) {
    if (::remove(path.c_str()) != 0) logger.Println({PathError("remove", path, errno).Text()});
}

void moveFile(const std::string& from, const std::string& to) {
    if (!Exists(from)) {
        logger.Println({"File ", from, " Does not exist"});
        return;
    }
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        logger.Println({PathError("open", from, errno).Text()});
        return;
    }
    if (auto err = cfgblend::merge::CopyFileAtomic(in, from, to)) logger.Println({err.Text()});
    ::close(in);
}

void rename(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        logger.Println({"rename " + from + " " + to + ": " + cfgblend::merge::ErrnoText(errno)});
    }
}

void RunMerge(const std::vector<std::string>& operands) {
    std::string mode = "equal";
    if (operands[0] == "+") {
        mode = "add";
    } else if (operands[0] == "-") {
        mode = "remove";
    }
    if (mode == "add") {
        logger.Println({"Inside Add"});
    } else if (mode == "remove") {
        logger.Println({"Inside Remove"});
    } else {
        logger.Println({"Inside equal"});
    }
    cfgblend::merge::Settings settings{operands[1], operands[2],
                                       operands.size() > 3 ? operands[3] : std::string(), mode};
    auto err = cfgblend::merge::Merge(settings);
    logger.Println({err ? err.Text() : std::string("<nil>")});
}

}  // namespace

int main(int argc, char** argv) {
    std::string openError;
    if (!logger.Open(openError)) {
        std::fprintf(stderr, "%s\n", openError.c_str());
        return 2;
    }
    std::vector<std::string> words(argv, argv + argc);
    std::string list = "[";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) list += ' ';
        list += words[i];
    }
    list += "]";
    logger.Println({"Arguments ", list});

    std::size_t count = words.size() > 0 ? words.size() - 1 : 0;
    if (count < 3 || count > 5) logger.Println({kUsage});
    if (count == 0) return 0;

    std::string command = keelkit::strings::ToLower(words[1]);
    std::vector<std::string> operands(words.begin() + 2, words.end());
    // A command runs only with the operands that it needs.
    auto needs = [&](std::size_t n) {
        if (operands.size() >= n) return true;
        logger.Println({"Missing operands for " + command});
        return false;
    };
    if (command == "merge") {
        if (needs(3)) RunMerge(operands);
    } else if (command == "move") {
        if (!needs(2)) return 0;
        if (SameFile(operands[0], operands[1])) {
            // Removing the destination would remove the source: nothing to do.
            logger.Println({"File " + operands[0] + " and " + operands[1] +
                            " are the same file: nothing to move"});
        } else {
            removeFile(operands[1]);
            moveFile(operands[0], operands[1]);
        }
    } else if (command == "rename") {
        if (needs(2)) rename(operands[0], operands[1]);
    } else if (command == "removefile") {
        if (needs(3)) removeFile(operands[2]);
    }
    return 0;
}
