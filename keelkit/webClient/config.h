// Settings of every HTTP client of the agent, under the names the agent's
// configuration and services use. The types belong to the client package
// (keelkit/communication/http/client/config.h), which takes them without
// knowing this one; see there for what each field means.
#pragma once

#include "keelkit/communication/http/client/config.h"

namespace keelkit::webClient {

using ProxySetting = client::ProxySetting;
using ClientConfig = client::ClientConfig;

// 20 selects the TLS client service; every other value the basic one.
using ClientType = int;
inline constexpr ClientType TLSClientType = 20;

}  // namespace keelkit::webClient
