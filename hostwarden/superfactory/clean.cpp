// The daily temporary-folder cleaner.
#include "hostwarden/clean/clean.h"

#include "hostwarden/superfactory/root.h"

namespace hostwarden::superfactory {

// Builds a task that, when its loop runs it, makes a cleaner on the shared factory and runs it
// under the captured transaction ID.
keelkit::Error WireClean() { return nullptr; }

TaskBody FolderCleaner(const std::string& transactionID) {
    return [transactionID](model::Loop& loop) {
        clean::Cleaner cleaner(Instance(), {[] { return GetPackageManagerService(); }});
        cleaner.StartFolderCleanerRecovered(loop, transactionID);
    };
}

}  // namespace hostwarden::superfactory
