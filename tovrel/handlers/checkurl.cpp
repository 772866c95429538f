// checkurl: can this Mac reach the cloud of the environment?
#include <memory>

#include "keelkit/webClient/webClient.h"
#include "tovrel/communication/communication.h"
#include "tovrel/handlers/handlers.h"
#include "tovrel/util/log.h"
#include "tovrel/util/util.h"

namespace tovrel::handlers {

namespace {

// The log view of an answer: its status and headers (the body is left out).
struct AnswerView {
    // A reference, so the view must not outlive the response. It is used only as a temporary
    // within one log call.
    const keelkit::http::Response& r;
    void Format(std::string& out, const keelkit::util::Verb& v) const {
        keelkit::util::FormatRecord(out, v, keelkit::util::Field("Status", r.Status),
                                    keelkit::util::Field("StatusCode", r.StatusCode),
                                    keelkit::util::Field("Proto", r.Proto),
                                    keelkit::util::Field("Header", r.Header),
                                    keelkit::util::Field("ContentLength", r.ContentLength));
    }
};

}  // namespace

// The platform URL alone decides the result: 0 for status 200, otherwise 1. The two legacy probes
// run first and only write log lines, so both may fail while the result is still 0.
int CheckURL(const model::Config& cfg, std::string_view env, const std::string& proxyFile) {
    auto proxy = util::VelmoraConfig(proxyFile);
    // Without readable proxy settings nothing is probed.
    if (proxy.err) return 1;
    communication::communication executor(
        proxy.value, std::make_shared<keelkit::webClient::ClientFactoryImpl>());
    // One id for all probes, so their log lines can be matched to the same run.
    const std::string txn = communication::TransactionID();
    const std::string referenceSite = cfg.ReferenceSiteURL.empty()
                                          ? std::string(model::kDefaultReferenceSiteURL)
                                          : cfg.ReferenceSiteURL;
    // Runs after a probe that got no answer, which helps tell a Mac without network access from a
    // cloud that cannot be reached. Its outcome is logged and otherwise unused.
    auto probeReferenceSite = [&] {
        auto res = executor.CreateAndExecuteRequest("GET", referenceSite, txn, nullptr, {});
        if (res.err) {
            util::Logf("Checking if google is accessible => error: %v", res.err);
        } else {
            // Any answer counts as reachable, whatever its status. The fixed text keeps the log
            // line in the same form as the failing case.
            util::Logf("Checking if google is accessible => error: %v", "<nil>");
        }
    };

    util::Logf("Got the ENV as %s", env);
    auto urls = model::ReachabilityURLsOf(cfg, env);
    const std::string platformURL = urls.Base + "/version";
    const std::string primaryURL = urls.PrimaryWebPost + "/tfr_wpreqregidnew.asp";
    const std::string secondaryURL = urls.SecondaryWebPost + "/tfr_wpreqregidnew.asp";
    util::Logf("Checking URL : %v", platformURL);

    // `url` is a reference, so primaryURL and secondaryURL have to outlive the array.
    struct Legacy {
        const std::string& url;
        const char* checking;
        const char* failed;
        const char* reached;
    } legacy[] = {
        {primaryURL, "CheckingPrimaryLegacyURL : %v",
         "Error Checking PrimaryLegacyURL : %v. Error: %v",
         "Successfully accessed PrimaryLegacyURL : %v"},
        {secondaryURL, "CheckingSecondaryLegacyURL : %v",
         "Error Checking SecondaryLegacyURL : %v. Error: %v",
         "Successfully accessed SecondaryLegacyURL : %v"},
    };
    for (const auto& probe : legacy) {
        util::Logf(probe.checking, probe.url);
        auto res = executor.CreateAndExecuteRequest("GET", probe.url, txn, nullptr, {});
        // Only a missing answer leads to the reference probe. An answer such as 404 gets neither
        // that probe nor a success line.
        if (res.err) {
            util::Logf(probe.failed, probe.url, res.err);
            probeReferenceSite();
        } else if (res.value && res.value->StatusCode == 200) {
            util::Logf(probe.reached, probe.url);
        }
    }

    auto res = executor.CreateAndExecuteRequest("GET", platformURL, txn, nullptr, {});
    if (res.err) {
        util::Logf("Error Checking URL : %v. Error: %v", platformURL, res.err);
        probeReferenceSite();
        return 1;
    }
    // The executor hands back direct answers of any status, so the status has to be checked here.
    if (res.value && res.value->StatusCode == 200) {
        util::Logf("Successfully accessed URL : %v", platformURL);
        return 0;
    }
    if (res.value) {
        // For example, a 503 is logged with its status and headers, and the result is 1.
        util::Logf("Non OK response received for URL : %v response: %+v", platformURL,
                   AnswerView{*res.value});
    }
    return 1;
}

}  // namespace tovrel::handlers
