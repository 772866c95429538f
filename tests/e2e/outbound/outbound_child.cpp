// A child program that drives the real offline store and backlog sender, so
// that tests can kill it at any moment (kill -9) and look at what is left.
//
//   outbound_child store <db> <cloud URL> <key dir>
//       stores "<msg-N>" messages (N = 1, 2, ...) through the message service
//       while the cloud is down; prints "ack N" once message N is stored.
//   outbound_child drain <db> <cloud URL> <key dir>
//       posts the store's rows in batches to the cloud until the table is
//       empty; prints "done".
// The key dir holds "private.pem" and "public.pem" (the parent's test keys).
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/state.h"
#include "hostwarden/offline/offline.h"
#include "tests/support/outbound/outbound.h"
#include "tests/support/outboundroad/outboundroad.h"

namespace {

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: outbound_child store|drain <db> <cloud URL> <key dir>\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::string db = argv[2];
    const std::string url = argv[3];
    const std::string keys = argv[4];
    outboundtest::InstallAgentKeys(Slurp(keys + "/private.pem"), Slurp(keys + "/public.pem"));
    outboundtest::SetConfig(
        [&](hostwarden::conf::CoreConfig& core, hostwarden::conf::CoreStaticConfig& st) {
            core.AgentServiceURL = url + "/agent/v1";
            core.EndpointID = "ep-1";
            core.OtherFileLocation.OfflineMessageDBName = db;
            st.AgentBatchSize = 5;
            st.OfflineMessagePostDelayInSeconds = 1;
        });
    outboundroad::Wire();
    auto svc = outboundroad::Service();

    if (mode == "store") {
        for (long n = 1;; ++n) {
            auto msg = outboundtest::Message("<msg-" + std::to_string(n) + ">",
                                             {{"Halvern-Plugin-Persist-Data", "true"},
                                              {"Halvern-Plugin-Broker-Path", "/sonar"}});
            auto res = svc->SendMessage(msg);
            if (res.err || !hostwarden::model::IsOfflinePersisted(res.value)) {
                std::fprintf(stderr, "not stored: %s\n", res.err.Text().c_str());
                return 1;
            }
            std::printf("ack %ld\n", n);
            std::fflush(stdout);
        }
    }
    if (mode == "drain") {
        hostwarden::offline::Cleaner cleaner(svc, db);
        for (int pass = 0; pass < 100; ++pass) {
            if (!cleaner.Clean({0, ""}, "drain")) break;
        }
        std::printf("done\n");
        std::fflush(stdout);
        return 0;
    }
    return 2;
}
