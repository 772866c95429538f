// One one-shot plugin run of a trivial plugin (context, start from the open
// executable, request, reply, checks, watchdog and standard-error relay)
// against a bare spawn of the same program with a pipe round trip of the same
// request bytes through the process runner. Prints medians and the ratio
// (target: at most 1.5).
//
//   bench_plugins [rounds]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "hostwarden/pluginmanager/pluginmanager.h"
#include "keelkit/platform/process.h"
#include "keelkit/plugin/protocol/http/http.h"
#include "tests/support/pluginfactory/pluginfactory.h"

namespace model = hostwarden::model;
namespace pm = hostwarden::pluginmanager;
using Clock = std::chrono::steady_clock;

namespace {

// Takes its samples by value, so sorting leaves the caller's order alone. An even count yields the
// upper of the two middle values: 300 samples give index 150, the 151st smallest. It needs at
// least one sample.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Fixed values throughout, so each call for the same plugin builds the same request. The loop
// calls it inside the timed span, and main calls it once more to get the baseline's bytes.
model::PluginContext Context(const model::Plugin& plugin) {
    model::PluginContext ctx;
    ctx.TransactionID = "6f1d3c52-7a0e-4b8e-a4c1-0d9f2e6b7a31";
    ctx.Plugin = plugin;
    ctx.DefaultPluginExecutionTimeoutInSeconds = 600;
    ctx.Request = keelkit::protocol::NewRequest();
    ctx.Request.Path = "/version";
    ctx.Request.Headers.SetKeyValue("User-Agent", "Hostwarden");
    ctx.Request.Headers.SetKeyValue("X-Request-Id", ctx.TransactionID);
    ctx.Request.Headers.SetKeyValue("Initiated-By", "CRON-SCHEDULER");
    return ctx;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
    // mkdtemp writes the generated name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/vb-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const std::string dir = tmpl;
    const std::string pluginDir = dir + "/plugin";
    const std::string exe = pluginDir + "/sonar-trivial-probe";
    ::mkdir(pluginDir.c_str(), 0755);
    {
        // The inner block closes both streams before the program is started: Linux refuses to
        // execute a file that is still open for writing, and buffered bytes might not have reached
        // it yet.
        std::ifstream in(TRIVIAL_PLUGIN, std::ios::binary);
        std::ofstream out(exe, std::ios::binary);
        out << in.rdbuf();
    }
    ::chmod(exe.c_str(), 0755);

    model::Plugin plugin;
    plugin.Name = "trivial";
    plugin.Path = "/version";
    plugin.PluginType = model::PluginTypeExternal;
    plugin.Active = true;
    plugin.PluginBinaryPath = exe;
    plugin.ConfigFilePath = dir + "/trivial_agent_plugin_cfg.json";
    plugin.LogFilePath = dir + "/trivial_agent_plugin.log";

    // The factory handed to the adapters keeps a plain pointer to plugins, so plugins has to live
    // as long as f is used; here both last until main ends.
    pm::PluginsHost host;
    host.PluginFolder = pluginDir;
    pm::FactoryImpl plugins(host);
    pluginfactory::PluginsFactory f;
    f.plugins = &plugins;

    // The same request bytes for the baseline.
    keelkit::protocol::StringWriter wire;
    if (keelkit::protocol::http::WriteRequest(wire, Context(plugin).Request)) return 1;
    keelkit::platform::ProcessSpec bare;
    bare.argv = {exe, plugin.ConfigFilePath, plugin.LogFilePath, "/tmp/decipher-service-channel"};
    bare.stdinData = wire.String();

    std::vector<double> runs, bares;
    // Ten rounds come on top of the requested ones and are dropped below, so 300 rounds run 310
    // times and record 300 samples. Both ways run in every round, which spreads any drift in
    // machine load over both medians.
    for (int i = 0; i < rounds + 10; ++i) {
        auto t0 = Clock::now();
        auto ctx = Context(plugin);
        auto adapter = plugins.GetPluginAdapter(plugin, f);
        auto reply = adapter.value->Do(ctx);
        auto t1 = Clock::now();
        // The reply is checked after t1 is taken, and t2 is read afresh afterwards, so the checks
        // count towards neither side.
        if (reply.err || reply.value.Status != 200) {
            std::fprintf(stderr, "run failed: %s\n", reply.err.Text().c_str());
            return 1;
        }
        auto t2 = Clock::now();
        auto raw = keelkit::platform::RunProcess(bare);
        auto t3 = Clock::now();
        // rfind with position 0 can match only at the start, which makes it a prefix test on the
        // status line.
        if (raw.err || raw.value.out.rfind("HTTP/1.1 200", 0) != 0) return 1;
        if (i < 10) continue;  // warm-up
        runs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        bares.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
    }
    const double run = Median(runs), base = Median(bares);
    std::printf("one-shot plugin run: median %.1f us over %d rounds\n", run, rounds);
    std::printf("bare spawn + pipe round trip (baseline): median %.1f us\n", base);
    std::printf("ratio: %.2fx (target <= 1.5x)\n", run / base);
    std::string cleanup = "rm -rf '" + dir + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
