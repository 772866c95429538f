// Init, Instance and StandIns, all driven by domains.def, and the getters of
// the library services that belong to no domain of the agent.
#include "hostwarden/superfactory/root.h"

#include "keelkit/env/env.h"
#include "keelkit/json/json.h"
#include "keelkit/plugin/protocol/http/http.h"
#include "keelkit/webClient/webClient.h"

namespace hostwarden::superfactory {

// Initialisation of a function-level static is thread-safe, so tasks that ask at the same moment
// get the same Root.
Root& TheRoot() {
    static Root* root = new Root();  // lives until exit: tasks may still use it
    return *root;
}

model::Factory& Instance() { return TheRoot(); }

// Runs the wiring of every domain once, in the order of domains.def. An error does not stop the
// domains after it, and the earliest one is kept: if the second and fourth wirings fail, all of
// them still run and this and every later call return the second's error.
keelkit::Error Init() {
    Instance();
    static std::once_flag once;
    static keelkit::Error first;
    std::call_once(once, [] {
        auto run = [](keelkit::Error err) {
            if (err && !first) first = err;
        };
// Each entry of domains.def expands to one run(...) statement here. The macro is undefined
// afterwards so that StandIns can include the same list with another meaning.
#define VELMORA_DOMAIN(name, standIn, wiring) run(wiring());
#include "hostwarden/superfactory/domains.def"
#undef VELMORA_DOMAIN
    });
    // A caller that arrives during the wiring waits in call_once, so the error read here is final.
    return first;
}

std::vector<std::string> StandIns() {
    std::vector<std::string> out;
    auto add = [&out](const char* standIn) {
        if (standIn) out.emplace_back(standIn);
    };
#define VELMORA_DOMAIN(name, standIn, wiring) add(standIn);
#include "hostwarden/superfactory/domains.def"
#undef VELMORA_DOMAIN
    return out;
}

// ---- library services

std::unique_ptr<keelkit::protocol::Client> Root::GetClient(
    std::shared_ptr<keelkit::protocol::Writer> writer,
    std::shared_ptr<keelkit::protocol::Reader> reader) {
    // Both ends of the stream are moved on, so the caller's pointers are empty afterwards.
    return keelkit::protocol::http::ClientHTTPFactory().GetClient(std::move(writer),
                                                                  std::move(reader));
}
std::shared_ptr<keelkit::webClient::ClientService> Root::GetClientService(
    std::shared_ptr<keelkit::webClient::HTTPClientFactory> factory,
    const keelkit::webClient::ClientConfig& config) {
    return keelkit::webClient::ClientFactoryImpl().GetClientService(std::move(factory), config);
}
std::shared_ptr<keelkit::webClient::HTTPClientService> Root::GetClientServiceByType(
    keelkit::webClient::ClientType type, const keelkit::webClient::ClientConfig& config) {
    return keelkit::webClient::ClientFactoryImpl().GetClientServiceByType(type, config);
}
// The factory is a temporary that is gone on return, so the reference has to point at something
// that outlives it. The same holds for GetSerializerJSON.
const keelkit::json::DeserializerJSON& Root::GetDeserializerJSON() {
    return keelkit::json::FactoryJSONImpl().GetDeserializerJSON();
}
std::shared_ptr<keelkit::env::Env> Root::GetEnv() {
    return keelkit::env::FactoryEnvImpl().GetEnv();
}
std::shared_ptr<keelkit::webClient::HTTPClientService> Root::GetHTTPClient(
    const keelkit::webClient::ClientConfig& config) {
    return keelkit::webClient::HTTPClientFactoryImpl().GetHTTPClient(config);
}
std::unique_ptr<keelkit::protocol::ResponseSerializer> Root::GetResponseSerializer() {
    return keelkit::protocol::http::ClientHTTPFactory().GetResponseSerializer();
}
const keelkit::json::SerializerJSON& Root::GetSerializerJSON() {
    return keelkit::json::FactoryJSONImpl().GetSerializerJSON();
}

// ---- services no package of this system provides

std::shared_ptr<model::AgentNotificationService> Root::GetAgentNotificationService(
    model::Factory&) {
    return nullptr;  // no caller in this system
}

}  // namespace hostwarden::superfactory
