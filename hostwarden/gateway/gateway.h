// Download gateways: caching servers on the site's network that hand out the
// files the agent would otherwise fetch from the internet.
//
// `GetGatewayConfig` adds the gateways of "GatewayIpList"
// (platform_third_party_cfg.json) to a download as mirror sites
// "http://<address>/<downloadPath>", shuffled, with the gateway retry count and
// delay and the headers "endpointID" and "hostName". A download that has no
// checksum to verify (type NONE, or an empty expected value) never goes
// through a gateway: a file a gateway hands out is trusted only by its digest.
// No gateway configured: the download is not changed at all.
//
// `DefaultHash` picks the checksum the agent verifies: the first one of the
// configured "defaultHashAlgorithm", else the first MD5, SHA1 or SHA256 (each
// other kind passed on the way is logged), else an empty one. Names compare
// without case.
//
// `HandleGatewayFailure` reports one failed gateway download to the cloud: one
// agent error record of type "Gateway-Download-Failure" per call, sent at once
// and never stored offline; a failed send is only logged. URLs in the log line
// and the record show no credentials or query.
//
// Threads: no state of its own; any task may call it. The shuffle uses one
// process-wide random source under a lock.
#pragma once

#include <string>
#include <vector>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/model.h"
#include "hostwarden/model/packages.h"
#include "keelkit/downloader/downloader.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::gateway {

inline constexpr const char* kGatewayFailureType = "Gateway-Download-Failure";

class gatewayDal : public model::GatewayDal {
  public:
    // `conf` is read anew on every call; `sendAgentError` carries the failure
    // records (empty: they are only logged).
    gatewayDal(keelkit::logger::Log& log, model::ConfigPtr conf,
               decltype(model::PackagesHost::SendAgentError) sendAgentError);

    keelschema::autoupdate::Checksum DefaultHash(
        const std::vector<keelschema::autoupdate::Checksum>& checksums,
        model::Transaction& tx) override;
    void GetGatewayConfig(keelkit::downloader::Config& config, model::Transaction& tx) override;
    void HandleGatewayFailure(const keelkit::downloader::Config& config, model::Transaction& tx,
                              const std::string& failure) override;

  private:
    keelkit::logger::Log& log;
    model::ConfigPtr conf;
    decltype(model::PackagesHost::SendAgentError) sendAgentError;
};

// A gateway service over the process logger and the configuration in force.
std::shared_ptr<model::GatewayDal> GetGatewayDal(
    decltype(model::PackagesHost::SendAgentError) sendAgentError);

// The host name read once per process ("" when it cannot be read).
const std::string& HostName();

}  // namespace hostwarden::gateway
