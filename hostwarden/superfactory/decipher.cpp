// The decipher service on its local socket.
#include "hostwarden/decipherservice/decipherservicesvc/decipherservicesvc.h"
#include "hostwarden/superfactory/root.h"

namespace hostwarden::superfactory {

// Forwards start and stop to the decipher service and hands back their errors; the stop function
// is also given to the shutdown service.
keelkit::Error WireDecipher() { return nullptr; }

keelkit::Error StartDecipherService() {
    return decipherservice::decipherservicesvc::GetService()->Init();
}

keelkit::Error StopDecipherService() {
    return decipherservice::decipherservicesvc::GetService()->Stop();
}

}  // namespace hostwarden::superfactory
