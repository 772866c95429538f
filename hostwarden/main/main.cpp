// Entry point of hostwarden.
#include <string>
#include <vector>

#include "keelkit/app/app.h"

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

keelkit::Error Execute(const std::vector<std::string>& /*args*/) { return {}; }

}  // namespace

int main(int argc, char** argv) {
    return keelkit::app::Main(kVersionInfo, Execute, argc, argv) ? 1 : 0;
}
