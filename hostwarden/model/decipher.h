// The decipher service: local programs have data that the cloud encrypted
// with the agent's public key opened by the agent, without seeing its key.
//
// Implemented by `decipherservice/decipherservicesvc`; started by the
// start-up sequence, stopped by the shutdown service. The plugin manager
// hands `SvrPipeName` (the socket's path, set by `Init`) to every plugin.
#pragma once

#include <string>

#include "hostwarden/model/fwd.h"
#include "hostwarden/model/model.h"
#include "keelkit/exception/error.h"

namespace hostwarden::model {

class DecipherService {
  public:
    virtual ~DecipherService() = default;
    // Opens the socket and starts serving; the socket's creation error.
    virtual Error Init() = 0;
    // Stops serving and removes the socket file.
    virtual Error Stop() = 0;
};

// The path of the decipher socket; empty until the service was set up.
extern SharedValue<std::string> SvrPipeName;

}  // namespace hostwarden::model
