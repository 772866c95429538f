/*
 * Lets a download try the LAN gateways as mirrors and reports when they fail. GetGatewayConfig
 * changes the downloader's configuration in place before the download; HandleGatewayFailure takes
 * the same kind of configuration afterwards and sends an error record built from it. DefaultHash
 * picks the checksum to use from several. Settings are read from the shared configuration on each
 * call, so a later change takes effect without a new object.
 */
#include "hostwarden/gateway/gateway.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <random>

#include "keelkit/utils/time.h"

namespace hostwarden::gateway {
namespace {

// Ignores case, so "sha256" equals "SHA256". The casts matter because std::tolower is undefined
// for negative char values.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The process-wide random source of the mirror shuffle; the lock guards it.
std::mutex g_randomMu;
std::mt19937_64 g_random;

// Walks from the end and swaps each place with a random one at or before it: with three sites it
// picks from 0 to 2, then from 0 to 1. Lists of zero or one site skip the loop, so `i - 1` never
// wraps.
void Shuffle(std::vector<keelkit::downloader::MirrorSites>& sites) {
    std::lock_guard lock(g_randomMu);
    g_random.seed(
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    for (std::size_t i = sites.size(); i > 1; --i) {
        std::uniform_int_distribution<std::size_t> pick(0, i - 1);
        std::swap(sites[i - 1], sites[pick(g_random)]);
    }
}

}  // namespace

// Looked up once per process. A failed lookup gives an empty name, which is then kept as well.
const std::string& HostName() {
    static const std::string name = [] {
        char buf[256] = {};
        // One byte less than the buffer is offered, so the zeroed last byte always ends the text.
        if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
        return std::string(buf);
    }();
    return name;
}

gatewayDal::gatewayDal(keelkit::logger::Log& log, model::ConfigPtr conf,
                       decltype(model::PackagesHost::SendAgentError) sendAgentError)
    : log(log), conf(std::move(conf)), sendAgentError(std::move(sendAgentError)) {}

// Two passes let the preferred algorithm win wherever it stands. With SHA256 preferred, the list
// MD5, SHA256 gives SHA256; if the preferred one is absent, the first supported entry is taken.
// With no match the result is an empty checksum.
keelschema::autoupdate::Checksum gatewayDal::DefaultHash(
    const std::vector<keelschema::autoupdate::Checksum>& checksums, model::Transaction& tx) {
    const std::string preferred = conf->CoreStaticConfig()->GatewaySettings.DefaultHashAlgorithm;
    for (const auto& c : checksums) {
        if (SameName(c.Type, preferred)) return c;
    }
    for (const auto& c : checksums) {
        if (SameName(c.Type, "MD5") || SameName(c.Type, "SHA1") || SameName(c.Type, "SHA256"))
            return c;
        log.Info(tx.TransactionID, "Checksum not supported %+v", model::RecordText(c));
    }
    return {};
}

// Both early returns come before the first change, so a download without gateways or without a
// digest keeps its own retry settings and headers.
void gatewayDal::GetGatewayConfig(keelkit::downloader::Config& config, model::Transaction& tx) {
    auto third = conf->ThirdPartyConfig();
    if (!third || third->GatewayIPList.empty()) return;
    // A gateway's file is trusted only by its digest.
    if (config.CheckSumType == keelkit::checksum::NONE || config.CheckSum.empty()) return;
    log.Debug(tx.TransactionID, "Adding Gateway Config");
    const auto& settings = conf->CoreStaticConfig()->GatewaySettings;
    config.DownloadRetryCount = settings.DownloadRetryCount;
    config.DownloadRetryDelay = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::seconds(settings.DownloadRetryDelayInSeconds));
    for (const auto& address : third->GatewayIPList) {
        config.MirrorSites.push_back({"http://" + address + "/" + settings.DownloadPath});
    }
    // Shuffles the whole list, including mirrors the configuration already held.
    Shuffle(config.MirrorSites);
    config.Header["endpointID"] = conf->CoreConfig()->EndpointID;
    config.Header["hostName"] = HostName();
}

// Returns nothing: a record that cannot be sent is only logged, so reporting does not alter the
// outcome of the download.
void gatewayDal::HandleGatewayFailure(const keelkit::downloader::Config& config,
                                      model::Transaction& tx, const std::string& failure) {
    // Made once and used for both the log line and the record, so the raw address reaches neither.
    const std::string url = model::SafeURL(config.URL);
    log.Info(tx.TransactionID,
             "Failed to download from Gateway. Gateway Error : %s , Download failed package URL : "
             "%s , Checksum : %s ",
             failure, url, config.CheckSum);
    keelschema::err::Message record;
    record.EndpointID = conf->CoreConfig()->EndpointID;
    record.TimestampUTC = keelkit::utils::Time::Now().UTC();
    record.Type = kGatewayFailureType;
    record.ErrorTrace = keelkit::util::Sprintf(
        "Gateway Error : %s , Download failed package URL : %s , Checksum : %s ", failure, url,
        config.CheckSum);
    // An empty function would throw when called; the failure itself has already been logged above.
    if (!sendAgentError) {
        log.Error(tx.TransactionID, "ErrFailedToProcess",
                  "No agent error service to report the gateway failure");
        return;
    }
    if (auto err = sendAgentError(record, "false", "true", tx)) {
        log.Error(tx.TransactionID, "ErrFailedToProcess",
                  "Failed to send gateway failure record, Error: %v", err);
    }
}

std::shared_ptr<model::GatewayDal> GetGatewayDal(
    decltype(model::PackagesHost::SendAgentError) sendAgentError) {
    return std::make_shared<gatewayDal>(keelkit::logger::Get(), conf::Get(),
                                        std::move(sendAgentError));
}

}  // namespace hostwarden::gateway
