// Entry point of hostwarden.
#include <string>
#include <vector>

#include "hostwarden/main/lifetime.h"
#include "hostwarden/main/startup.h"
#include "keelkit/app/app.h"
#include "keelkit/platform/thread.h"
#include "keelkit/runtime/logger/logger.h"

namespace {

// The program's version resource.
constexpr const char* kVersionInfo = R"({
  "FixedFileInfo": {
    "FileVersion": {"Major": 1, "Minor": 0, "Patch": 3707, "Build": 0},
    "ProductVersion": {"Major": 1, "Minor": 0, "Patch": 3707, "Build": 0},
    "FileType": "01"
  },
  "StringFileInfo": {
    "FileDescription": "hostwarden",
    "LegalCopyright": "Copyright (c) Velmora. All rights reserved.",
    "OriginalFilename": "hostwarden",
    "ProductVersion": "1.0.3707",
    "ProductName": "Velmora"
  }
})";

}  // namespace

int main(int argc, char** argv) {
    namespace agentmain = hostwarden::agentmain;
    // The agent's threads mostly wait: one allocator pool per thread would
    // keep their freed memory resident for good.
    keelkit::platform::KeepAllocatorSmall();
    // Before any thread exists, so that every thread inherits the blocked
    // stop signals and only the signal thread takes them.
    agentmain::InstallShutdownSignals();
    agentmain::SetProcessArgs(argc, argv);
    keelkit::app::VersionInfo = kVersionInfo;
    auto err = keelkit::app::Create(agentmain::executeMain, argc, argv);
    if (err) {
        keelkit::logger::Get().Error("MAIN", "ErrFailedToProcess", "Unable to process Request %+v",
                                     err);
    }
    agentmain::StopShutdownSignals();
    return err ? 1 : agentmain::ExitStatus();
}
