// The installer socket's handling of one request from the installer: the
// request reader under the socket's bounds, the routing of "/installpackage"
// and "/installcomplete", the message body decoded (keys in any case), the
// short name taken from the package name, and the reply written.
//
// Input: the byte stream a local client sent.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "hostwarden/model/installer.h"
#include "hostwarden/model/shared.h"
#include "hostwarden/packagemanager/installservice.h"
#include "keelkit/plugin/protocol/http/http.h"
#include "keelkit/plugin/protocol/stream.h"

namespace {

namespace protocol = keelkit::protocol;
namespace is = hostwarden::packagemanager::installservice;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static hostwarden::model::SharedValues shared;
    static is::Service service([] {
        is::Service::Parts parts;
        parts.shared = &shared;
        parts.socketPath = "/nonexistent/installerpipe";  // never listened on
        return parts;
    }());
    std::string input(reinterpret_cast<const char*>(data), size);
    auto req = protocol::http::ReadRequest(protocol::NewBody(input), is::kRequestLimits);
    if (req.err) return 0;
    keelkit::Result<protocol::Response> reply;
    if (req.value.Path == hostwarden::model::kRouteInstallPackage) {
        reply = service.handleInstallPackage(req.value);
        const std::string name = shared.CurrentPluginInstall.Get();
        if (name.find('-') != std::string::npos) std::abort();  // a short name is one part
    } else if (req.value.Path == hostwarden::model::kRouteInstallComplete) {
        reply = service.handleInstallComplete(req.value);
        if (!shared.CurrentPluginInstall.Get().empty()) std::abort();
    } else {
        return 0;
    }
    if (reply.err) return 0;
    protocol::StringWriter out;
    (void)protocol::http::WriteResponse(out, reply.value);
    auto m = is::ParseMessage(input);
    (void)is::getCompatibleName(m.Name);
    return 0;
}
