// State and offline: the connectivity state that routes every outgoing
// message either to the cloud or into the offline store, and the offline
// store with its backlog sender.
//
// Packages `state` (with its handlers `state/handle/online`,
// `state/handle/offline`, `state/handle/dflt`) and `offline`. What they share
// with the rest of the agent today lives in model.h: the stored row
// `AgentMessage` and the clearance requests `CleanerSettings` on the channel
// `ClearOffline`. An interface that one of these packages offers a sibling
// is declared here, never reached by linking the package.
#pragma once

#include "hostwarden/model/fwd.h"
#include "hostwarden/model/model.h"
