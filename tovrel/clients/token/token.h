// The installation-token request: GET
//   <base>/api/v1/installer/token/<token>/version/<setup version>/os/<os>/arch/<arch>
// asks the cloud for the partner and site ids that belong to a token. The
// base is the environment's platform URL (model::TokenBaseURL). The token and
// the setup version are inserted as single escaped path segments, so neither
// can change the rest of the path.
//
// The token is a credential: log lines and error texts show "******" in its
// place, the request URL included.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "keelkit/exception/error.h"
#include "tovrel/model/model.h"

namespace tovrel::clients::token {

// Answers the partner details, or an error:
//   "failed to get partner details: <cause>"            no answer
//   "failed to read partner details: <cause>"           (200, body unreadable)
//   "failed to unmarshal partner details: <cause>"      (200, not the record)
//   "Failed to validate setup version and token. ..."   (other status, body not an error record)
//   "Failed to validate setup version and get partner details: got HTTP response status N.
//    Error <description>"                                (other status)
using GetPartnerDetailsFunc = std::function<keelkit::Result<model::PartnerDetails>(
    const model::Config& cfg, std::string_view env, std::string_view token,
    std::string_view setupVersion, const model::ProxySetting* proxy)>;

// The operation in use (replaceable).
extern GetPartnerDetailsFunc GetPartnerDetails;

// The default operation.
keelkit::Result<model::PartnerDetails> GetPartnerDetailsFromCloud(const model::Config& cfg,
                                                                  std::string_view env,
                                                                  std::string_view token,
                                                                  std::string_view setupVersion,
                                                                  const model::ProxySetting* proxy);

// The operating-system and processor names the request sends.
struct OsAndArch {
    std::string os;
    std::string arch;
};
OsAndArch getOsAndArch();

// `text` as one path segment: everything but letters, digits and
// "-._~$&+:=@" is %-escaped, and a segment of dots only ("." or "..") has its
// dots escaped, so that no path step is removed on the way.
std::string PathSegment(std::string_view text);

}  // namespace tovrel::clients::token
