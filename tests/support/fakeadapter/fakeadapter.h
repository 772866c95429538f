// A plugin adapter for tests of plugin runs: records every run and
// answers as told.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hostwarden/model/plugins.h"
#include "keelkit/plugin/protocol/stream.h"

namespace fakeadapter {

namespace model = hostwarden::model;

namespace agent = keelschema::agent;

// A plugin adapter that records what it was asked and answers as told.
class FakeAdapter : public model::PluginAdapter {
  public:
    keelkit::Error Destroy(std::optional<bool>) override { return nullptr; }
    keelkit::Error Init() override { return nullptr; }
    std::string PluginName() override { return "version"; }
    keelkit::Error UpdateConfig(model::PluginContext&, const agent::MailboxMessage&,
                                const std::vector<keelkit::config::UpdatedConfig>&) override {
        return nullptr;
    }
    model::Result<model::IPCResponse> Do(model::PluginContext& ctx) override {
        std::lock_guard<std::mutex> lock(m);
        if (replies.size() > runs.size()) {
            auto [st, hs] = replies[runs.size()];
            status = st;
            headers = hs;
        }
        runs.push_back(ctx);
        bodies.emplace_back();
        if (ctx.Request.Body) {
            std::string b;
            char buf[256];
            for (;;) {
                auto n = ctx.Request.Body->Read(buf, sizeof buf);
                b.append(buf, n.value);
                if (n.err || n.value == 0) break;
            }
            bodies.back() = b;
        }
        model::IPCResponse r = keelkit::protocol::NewResponse();
        r.Status = status;
        for (const auto& [k, v] : headers) r.Headers.SetKeyValue(k, v);
        if (!body.empty()) r.Body = keelkit::protocol::NewBody(body);
        return {r, err};
    }
    std::mutex m;
    std::vector<model::PluginContext> runs;
    std::vector<std::string> bodies;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    keelkit::Error err;
    // Status and headers of the n-th run, when given (later runs keep the last).
    std::vector<std::pair<int, std::vector<std::pair<std::string, std::string>>>> replies;
    std::size_t Runs() {
        std::lock_guard<std::mutex> lock(m);
        return runs.size();
    }
};

}  // namespace fakeadapter
