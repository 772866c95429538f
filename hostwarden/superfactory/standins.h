// What every stand-in of the composition root shares. A service that is not
// part of this build yet is a stand-in in its domain's root file: it succeeds
// and does nothing, so that the start-up sequence runs to its end, and says
// once, at INFO, that it stands in. domains.def names each in place.
#pragma once

#include <string>

namespace hostwarden::superfactory::standin {

// Logs "<what>: stand-in, does nothing" once per `what`.
void Note(const std::string& what);

}  // namespace hostwarden::superfactory::standin
