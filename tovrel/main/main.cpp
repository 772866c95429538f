// Entry point of tovrel, the setup utility: one command per process.
//
//   tovrel <command> <arguments...> [LOG=<log file>]
//
// The working folder is the folder of tovrel's own executable (never the
// current directory): "appManager_cfg.json" is read there and the log is
// written there unless a "LOG=" last argument names a file in an existing
// folder. The exit status is 1 when the command answers 1, else 0. Standard
// output carries only the usage lines and the answers of clean_rollback,
// legacycfgexists and envfromlegacycfg; everything else goes to the log.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "keelkit/app/app.h"
#include "keelkit/json/json.h"
#include "keelkit/platform/paths.h"
#include "keelkit/strings/strings.h"
#include "tovrel/handlers/handlers.h"
#include "tovrel/model/model.h"
#include "tovrel/util/log.h"
#include "tovrel/util/util.h"

namespace {

// The program's version resource.
constexpr const char* kVersionInfo = R"({
  "FixedFileInfo": {
    "FileVersion": {"Major": 1, "Minor": 0, "Patch": 3707, "Build": 0},
    "ProductVersion": {"Major": 1, "Minor": 0, "Patch": 3707, "Build": 0},
    "FileType": "01"
  },
  "StringFileInfo": {
    "FileDescription": "tovrel",
    "LegalCopyright": "Copyright (c) Velmora. All rights reserved.",
    "OriginalFilename": "tovrel",
    "ProductVersion": "1.0.3707",
    "ProductName": "Velmora"
  }
})";

using tovrel::util::Logf;
using tovrel::util::LogLine;

// The folder the process started in, taken before anything can change it.
const std::string g_startDir = [] {
    // This runs during static initialization, before main. If getcwd fails the folder stays empty,
    // and WorkingFolder uses it only for a relative executable path.
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}();

void Print(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// The path of the running executable, "" when it cannot be found.
std::string ExecutablePath() {
#if defined(__APPLE__)
    char buf[PATH_MAX];
    std::uint32_t size = sizeof buf;
    // A result other than 0 means that the path does not fit the buffer. The path may be relative
    // here, which WorkingFolder resolves.
    if (::_NSGetExecutablePath(buf, &size) != 0) return {};
    return buf;
#else
    char buf[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length. An error
    // or an empty result becomes "", which Run treats as fatal.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
#endif
}

// `exe` must not be empty, because its first character is read at once; Run checks that. Started
// in /srv, "./bin/tovrel" becomes /srv/bin/tovrel and gives /srv/bin. An executable directly below
// the root gives "/" instead of an empty string.
std::string WorkingFolder(std::string exe) {
    if (exe.front() != '/') {
        if (exe.rfind("./", 0) == 0) exe.erase(0, 2);
        exe = g_startDir + "/" + exe;
    }
    auto slash = exe.rfind('/');
    return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The log path: the "LOG=" last argument when its folder exists, else the
// configured path in the working folder.
std::string LogPath(const std::vector<std::string>& args, const std::string& cwd,
                    const tovrel::model::Config& cfg) {
    // Three arguments are the least that can hold the program, a command and a log argument. The
    // marker may stand anywhere in the last argument, and what follows it is the path.
    if (args.size() >= 3 && Contains(args.back(), "LOG=")) {
        std::string custom = args.back().substr(args.back().find("LOG=") + 4);
        // A second marker ends the path: "LOG=/tmp/a.logLOG=/tmp/b.log" yields /tmp/a.log.
        if (auto again = custom.find("LOG="); again != std::string::npos) custom.resize(again);
        struct stat st {};
        std::string dir = keelkit::platform::DirOf(custom);
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            Logf("got custom valid custom log path: %s\n", custom);
            return custom;
        }
    }
    return cwd + "/" + cfg.AppManagerLogFilePath;
}

// Empties the open log when it grew beyond the limit; false when that fails.
// The descriptor is cut, never the path: what stands at the path may have
// changed since it was opened.
bool TruncateLog(int fd, std::int64_t maxMB) {
    struct stat st {};
    // When the size cannot be read the log is left as it is and the program goes on.
    if (::fstat(fd, &st) != 0) return true;
    // The division drops the remainder, so the log is emptied only from the next full mebibyte on.
    // With a limit of 10, a file of 11534335 bytes is kept and one of 11534336 is cut.
    if (static_cast<std::int64_t>(st.st_size / 1048576) <= maxMB) return true;
    if (::ftruncate(fd, 0) != 0) {
        LogLine("Error occurred while truncating the log file");
        return false;
    }
    return true;
}

// Argument positions that hold a secret, by command word.
bool IsSecretArgument(const std::string& command, std::size_t index) {
    // Positions count from the program name at 0 and the command at 1, so 4 is the token of these
    // three commands. `command` has to be in lower case already. A new command that takes a secret
    // needs an entry here, or Run logs its argument in plain text.
    if (index == 4) {
        return command == "checktoken" || command == "createlegacycfg" ||
               command == "checkdiskspacebarebone";
    }
    return index == 2 && command == "createproxydetailsfile";
}

// The optional argument at `index` unless it is the "LOG=" argument.
std::string Optional(const std::vector<std::string>& args, std::size_t index) {
    if (args.size() <= index || Contains(args[index], "LOG=")) return {};
    return args[index];
}

// Answering 1 lets a command print its usage and fail in a single return statement.
int Usage(const char* line) {
    Print(std::string(line) + "\n");
    return 1;
}

// Needs at least two arguments, which Run ensures before the call. `n` counts the program, the
// command and a LOG= argument too, so a limit such as n < 6 means four operands after the command.
// The command word is compared in lower case, so its spelling may vary in case.
int Dispatch(const std::vector<std::string>& args, const std::string& cwd,
             const tovrel::model::Config& cfg) {
    namespace h = tovrel::handlers;
    using keelkit::strings::ToUpper;
    const auto Trim = [](std::string_view s) {
        return std::string(keelkit::strings::TrimSpace(s));
    };
    const std::string command = keelkit::strings::ToLower(args[1]);
    const std::size_t n = args.size();

    if (command == "checkurl") {
        if (n < 3)
            return Usage("Usage: ./tovrel checkurl <environment> <proxy-config.json (optional)>");
        return h::CheckURL(cfg, ToUpper(args[2]), Optional(args, 3));
    }
    if (command == "uninstall") {
        // The handler's answer is dropped on purpose here and for deregister, as both commands are
        // meant to end with status 0.
        h::UnInstall(cwd, cfg);
        return 0;
    }
    if (command == "checktoken") {
        if (n < 6) {
            return Usage(
                "Usage: ./tovrel checktoken <env> <setup-type> <token> <setup-version> "
                "<proxy-config.json (optional)>");
        }
        return h::Checktoken(cwd, cfg, ToUpper(args[2]), args[3], args[4], Trim(args[5]),
                             n > 6 ? args[6] : std::string());
    }
    if (command == "deregister") {
        h::Deregister(cfg);
        return 0;
    }
    if (command == "checkdiskspace") {
        if (n < 3) return Usage("Usage: ./tovrel checkdiskspace <disk-location>");
        return h::CheckDiskSpace(cfg, args[2]);
    }
    if (command == "clean_rollback") {
        Print("Rollback cleanup invoked!!!\n");
        if (n < 3) {
            LogLine("clean_rollback: no folder given; nothing removed");
            return Usage("Usage: ./tovrel clean_rollback <folder>");
        }
        // A LOG= argument in the folder's place passes the count above; DeleteFolder recognises
        // and refuses it.
        h::DeleteFolder(cfg, args[2]);
        return 0;
    }
    if (command == "createlegacycfg") {
        if (n < 6) {
            return Usage(
                "Usage: ./tovrel createlegacycfg <env> <setup-type> <token> "
                "<setup-version> <proxy-config.json (optional)>");
        }
        return h::CreateLegacyCfgFile(cfg, ToUpper(args[2]), args[3], args[4], Trim(args[5]), cwd,
                                      Optional(args, 6));
    }
    if (command == "legacycfgexists") {
        if (n < 3) {
            return Usage(
                "Usage: ./tovrel legacycfgexists c:/windows/RemoteAgentSetup/DREVOMobile.ini "
                "c:/Program Files/VelmoraInstaller/DrevoMobile.ini (optional) "
                "createbackup(optional)");
        }
        // The log argument is taken out of the count so that it is not read as an operand. With a
        // source, a destination, createbackup and LOG=, n is 6 and `counted` is 5, so both
        // optional values are set. With the source alone `counted` is 3 and both stay empty.
        std::size_t counted = Contains(args.back(), "LOG=") ? n - 1 : n;
        std::string destination;
        std::string backup;
        if (counted == 4 || counted == 5) destination = args[3];
        if (counted == 5) backup = args[4];
        return h::LegacyCfgExists(cfg, args[2], destination, backup, cwd);
    }
    if (command == "envfromlegacycfg") {
        h::EnvFromLegacyCfg(n == 3 ? args[2] : std::string());
        return 0;
    }
    if (command == "installationmode") {
        if (n < 4) {
            return Usage(
                "Usage: ./tovrel installationmode <installationmode> "
                "<hostwarden_cfg.json-path>");
        }
        return h::UpdateAgentInstallationMode(args[2], args[3]);
    }
    if (command == "updateproxydetails") {
        if (n < 4) {
            return Usage(
                "Usage: ./tovrel updateproxydetails velmora-proxy.json hostwarden_cfg.json");
        }
        return h::UpdateVelmoraProxyCfg(cfg, args[2], args[3]);
    }
    if (command == "checkdiskspacebarebone") {
        if (n < 6) {
            return Usage(
                "Usage: ./tovrel checkdiskspacebarebone <disk-location> <env> <token> "
                "<setup-version> <proxy-config.json (optional)>");
        }
        return h::CheckDiskSpaceForBarebone(cfg, args[2], Trim(ToUpper(args[3])), args[4],
                                            Trim(args[5]));
    }
    if (command == "createproxydetailsfile") {
        if (n < 4) {
            return Usage(
                "Usage: ./tovrel createproxydetailsfile Protocol|IP|Port|Username|Password "
                "velmora-proxy.json");
        }
        return h::CreateVelmoraProxyCfgFile(cfg, args[2], args[3]);
    }
    // A word that matches no command answers 0 and prints nothing.
    return 0;
}

int Run(const std::vector<std::string>& args) {
    std::string exe = ExecutablePath();
    if (exe.empty()) {
        LogLine("cannot find executable path");
        return 1;
    }
    // The order of the next steps is fixed: the configuration is read from this folder, the log
    // path may come from the configuration, and the log can be opened only then. Messages before
    // UseLog are written without that file.
    const std::string cwd = WorkingFolder(exe);
    Logf("Starting tovrel with CWD: %s\n", cwd);

    const std::string cfgPath = cwd + "/appManager_cfg.json";
    Logf("GetConfig from: %s \n", cfgPath);
    tovrel::model::Config cfg;
    if (auto err = keelkit::json::ReadFile(&cfg, cfgPath)) {
        tovrel::util::Logln("Error occurred while getting the configuration. ", err);
        return 1;
    }

    const std::string logPath = LogPath(args, cwd, cfg);
    Logf("Writing logs at: %s \n", logPath);
    auto logFile = tovrel::util::OpenLogFile(logPath);
    if (logFile.err) {
        tovrel::util::Logln("Error occurred while opening the log file", logFile.err);
        return 1;
    }
    // The size is checked before UseLog, so this run's lines are not cut away with the old ones.
    // On failure the descriptor has not been handed over and is closed here.
    if (!TruncateLog(logFile.value, cfg.MaxLogSizeInMB)) {
        ::close(logFile.value);
        return 1;
    }
    tovrel::util::UseLog(logFile.value);
    LogLine("Starting Utility");

    LogLine("Flags Passed: \n");
    std::string command;
    if (args.size() > 1) {
        // Lower case matters for the masking below: without it "CheckToken" would run as
        // checktoken while its token appeared in the log.
        command = keelkit::strings::ToLower(args[1]);
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        Logf("#%d Arg: %s", i,
             IsSecretArgument(command, i) ? std::string(tovrel::util::kMask) : args[i]);
    }

    int answer = 0;
    if (args.size() < 2) {
        Print(
            "\n#Usage\n1. checktoken LOG=<token>\n"
            "2. checkurl <environment> <proxy-config.json (optional)> LOG=<optional_log_path>\n"
            "3. checkdiskspace  <disk-location> LOG=<optional_log_path>\n"
            "4. createlegacycfg <env> <setup-type> <token> <proxy-config.json (optional)>\n");
        answer = 1;
    } else {
        answer = Dispatch(args, cwd, cfg);
    }
    // Only 1 counts as failure; a handler that answers another number still ends the process with
    // 0.
    if (answer == 1) {
        tovrel::util::Logln("Exit with status code ", 1);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    // argv may be empty, and the fallback keeps a program name at position 0, so the argument
    // positions used by Dispatch and IsSecretArgument hold.
    const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "tovrel";
    keelkit::app::Execute execute = [&](const std::vector<std::string>& positional) {
        std::vector<std::string> args{program};
        args.insert(args.end(), positional.begin(), positional.end());
        // The status leaves through the captured variable, because the callback itself reports no
        // error even when the command failed. Main's own result is tested separately, and a true
        // one ends the process with 1.
        status = Run(args);
        return keelkit::Error();
    };
    if (keelkit::app::Main(kVersionInfo, execute, argc, argv)) return 1;
    return status;
}
