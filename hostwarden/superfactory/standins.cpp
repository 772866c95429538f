#include "hostwarden/superfactory/standins.h"

#include <mutex>
#include <set>

#include "hostwarden/model/model.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::superfactory::standin {

void Note(const std::string& what) {
    static std::mutex m;  // guards noted
    static std::set<std::string> noted;
    {
        // The lock covers only the set and is released before logging.
        std::lock_guard<std::mutex> lock(m);
        if (!noted.insert(what).second) return;
    }
    keelkit::logger::Get().Info(model::MainTransactionID.Get(), "%s: stand-in, does nothing", what);
}

}  // namespace hostwarden::superfactory::standin
