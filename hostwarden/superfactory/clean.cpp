// The daily temporary-folder cleaner. A stand-in in this build.
#include "hostwarden/superfactory/root.h"
#include "hostwarden/superfactory/standins.h"

namespace hostwarden::superfactory {

keelkit::Error WireClean() { return nullptr; }

TaskBody FolderCleaner(const std::string&) {
    standin::Note("temporary-folder cleaner");
    return [](model::Loop&) {};
}

}  // namespace hostwarden::superfactory
