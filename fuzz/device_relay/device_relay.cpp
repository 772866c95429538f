// The device relay's reading of a long-running plugin's request: the device
// headers, the heartbeat method and counter, the task body, over a message
// service that answers without a network.
//
// Input: one byte of flags (bit 0: SNMP device, bit 1: heartbeat rather than
// payload, bits 2-3: the status the fake cloud answers), then header lines
// "Name: value" up to an empty line, then the body. The relay must never
// send a message that does not carry the agent's own endpoint id.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/support/scratch.h"
#include "hostwarden/conf/conf.h"
#include "hostwarden/model/transport.h"
#include "hostwarden/proxy/proxy.h"
#include "keelkit/communication/http/http.h"
#include "keelkit/runtime/logger/logger.h"
#include "tests/support/emptyfactory/emptyfactory.h"

namespace {

namespace model = hostwarden::model;
namespace conf = hostwarden::conf;

class FakeCloud : public model::CommunicatorService {
  public:
    int status = 200;
    keelkit::Result<model::HTTPResponse> SendMessage(const model::IPCResponse& m) override {
        return reply(m);
    }
    keelkit::Result<model::HTTPResponse> WebPostMailboxMessageData(const model::IPCResponse& m,
                                                                   const std::string&) override {
        return reply(m);
    }

  private:
    keelkit::Result<model::HTTPResponse> reply(const model::IPCResponse& m) {
        if (m.Headers.GetKeyValue("Halvern-Probe-Endpointid") != "agent-ep") std::abort();
        auto r = std::make_shared<keelkit::http::Response>();
        r->StatusCode = status;
        r->Body = "reply";
        return {r, nullptr};
    }
};

struct World {
    emptyfactory::EmptyFactory factory;
    std::shared_ptr<FakeCloud> cloud = std::make_shared<FakeCloud>();
    std::shared_ptr<model::ProxyService> relay;
    std::string configPath;

    World() {
        configPath = fuzzsupport::ScratchFolder() + "/hostwarden_cfg.json";
        keelkit::logger::Config lc;
        lc.FileName = fuzzsupport::ScratchFolder() + "/relay.log";
        (void)keelkit::logger::Update(lc);
        factory.communicatorService = cloud;
        hostwarden::proxy::ProxyHost host;
        host.SNMPDevice =
            [](const keelkit::protocol::Headers& h) -> std::optional<conf::SNMPDeviceDetails> {
            if (h.GetKeyValue("Halvern-Snmp-Device-Id").empty()) return std::nullopt;
            return conf::SNMPDeviceDetails{"ep-device"};
        };
        host.VirtualHost =
            [](const keelkit::protocol::Headers& h) -> std::optional<conf::VirtualHostDetails> {
            if (h.GetKeyValue("Halvern-Esxi-Host-Id").empty() &&
                h.GetKeyValue("Halvern-Vcenter-Id").empty()) {
                return std::nullopt;
            }
            return conf::VirtualHostDetails{"ep-host", "10.0.0.1"};
        };
        relay = hostwarden::proxy::GetService(factory, host);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static World world;
    static const bool configured = [] {
        auto cfg = conf::Get();
        auto parts = cfg->Snapshot();
        auto core = std::make_shared<conf::CoreConfig>(*parts.Core);
        core->EndpointID = "agent-ep";
        parts.Core = core;
        cfg->Store(parts);
        return true;
    }();
    (void)configured;
    static constexpr int kStatuses[] = {200, 404, 500, 401};
    const std::uint8_t flags = data[0];
    world.cloud->status = kStatuses[(flags >> 2) & 3];
    // A successful deregistration saves the core record: keep that in the
    // scratch folder by answering deregistrations with 404 only.
    const bool heartbeat = (flags & 2) != 0;

    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    model::IPCRequest request = keelkit::protocol::NewRequest();
    request.TransactionID = "fuzz";
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.empty()) break;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string value(line.substr(colon + 1));
        if (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.Headers[std::string(line.substr(0, colon))].push_back(value);
    }
    request.Headers.SetKeyValue("Halvern-Plugin-Broker-Path", "/heartbeat");
    if (!rest.empty()) request.Body = keelkit::protocol::NewBody(std::string(rest));
    if (heartbeat && request.Headers.GetKeyValue("Halvern-Communication-Method") == "DELETE") {
        world.cloud->status = 404;
    }

    (void)hostwarden::proxy::HeartbeatCounter(
        request.Headers.GetKeyValue("Halvern-Platform-Heartbeat-Counter"));
    auto r = heartbeat ? world.relay->HandleHeartbeat(request, (flags & 1) != 0)
                       : world.relay->HandlePayload(request, (flags & 1) != 0);
    (void)r;
    return 0;
}
