// Entry point of sonar-version-probe: the plugin that reports the versions and
// checksums of the installed agent. It reads one request from standard input,
// writes one reply to standard output and logs to standard error, which the
// agent merges into its own log.
#include <string>
#include <vector>

#include "keelkit/app/app.h"
#include "keelkit/clar/clar.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelkit/runtime/util/process.h"
#include "sonar-version-probe/conf/conf.h"
#include "sonar-version-probe/listener/listener.h"

namespace {

// The program's version resource.
constexpr const char* kVersionInfo = R"({
  "FixedFileInfo": {
    "FileVersion": {"Major": 1, "Minor": 0, "Patch": 700, "Build": 0},
    "ProductVersion": {"Major": 1, "Minor": 0, "Patch": 700, "Build": 0},
    "FileType": "01"
  },
  "StringFileInfo": {
    "FileDescription": "sonar-version-probe",
    "LegalCopyright": "Copyright (c) Velmora. All rights reserved.",
    "OriginalFilename": "sonar-version-probe",
    "ProductVersion": "1.0.700",
    "ProductName": "Velmora"
  }
})";

constexpr const char* kServiceName = "SONAR-VERSION-PROBE";

std::string programPath;

keelkit::logger::Config loggerConfig(const std::string& logPath) {
    keelkit::logger::Config c;
    c.Name = keelkit::util::ProcessName();
    c.FileName = logPath;
    c.MaxSize = 10;
    c.MaxBackups = 5;
    c.ServiceName = kServiceName;
    c.LogLevel = keelkit::logger::INFO;
    c.Destination = keelkit::logger::Destination::STDERR;
    return c;
}

keelkit::Error run(const std::vector<std::string>& positional) {
    std::vector<std::string> args{programPath};
    args.insert(args.end(), positional.begin(), positional.end());
    auto init = keelkit::clar::ServiceInitFactoryImpl{}.GetServiceInit();
    init->SetupOsArgs(sonar::conf::kConfigFileName, sonar::conf::kDefaultLogFileName, args, 1, 2);

    auto settings = loggerConfig(init->GetLogFilePath());
    if (auto created = keelkit::logger::Create(settings); created.err) {
        return keelkit::Errorf("%s: %w", "LoggingInitializationFailed", created.err);
    }
    auto config = sonar::conf::NewService();
    auto loaded = config->Config();
    if (loaded.err) return keelkit::Errorf("%s: %w", "ConfigInitializationFailed", loaded.err);

    settings.LogLevel = loaded.value.Logging.LogLevel;
    settings.MaxSize = loaded.value.Logging.MaxLogFileSizeInMB;
    settings.MaxBackups = loaded.value.Logging.OldLogFileToKeep;
    (void)keelkit::logger::Update(settings);

    if (auto err = sonar::listener::GetListener(config)->Process()) {
        return keelkit::Errorf("%s: %w", "ProceesRouteFailed", err);
    }
    return nullptr;
}

keelkit::Error execute(const std::vector<std::string>& positional) {
    if (auto err = run(positional)) {
        keelkit::logger::Get().Error("main", "ErrProcessRequest", "Unable to process Request %+v",
                                     err);
    }
    // The agent learns the outcome from the reply alone.
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    programPath = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    // The outcome reaches the agent in the reply, never in the exit status.
    (void)keelkit::app::Main(kVersionInfo, execute, argc, argv);
    return 0;
}
