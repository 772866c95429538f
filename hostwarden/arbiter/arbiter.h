// The endpoint identity file: tells other local software which endpoint this
// Mac is. An XML property list at "/Library/Preferences/com.velmora.plist"
// (below the root prefix) holding one dictionary of three strings:
//
//   "arbiterversion"   always "1"
//   "endpointid"       the public endpoint id
//   "pivateendpointid" the private endpoint id (spelled without the "r": the
//                      readers of the file look for exactly this key)
//
// Registration writes it and reads it back; deregistration removes the file.
// The file is replaced atomically (mode 0644), so a reader never sees half of
// it. Reading is bounded (kMaxIdentityFileBytes) and never fails on content:
// a file that is not a property list reads as an empty id.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "keelkit/exception/error.h"

namespace hostwarden::arbiter {

// `cfgFilePath`, before the root prefix.
inline constexpr const char* cfgFilePath = "/Library/Preferences/com.velmora.plist";
// `cfgArbiterVersion`
inline constexpr const char* cfgArbiterVersion = "1";
inline constexpr std::size_t kMaxIdentityFileBytes = 1u << 20;

struct AgentDetails {
    std::string ArbiterVersion;     // "arbiterversion"
    std::string EndpointID;         // "endpointid"
    std::string PrivateEndpointID;  // "pivateendpointid"
};

// The identity file as bytes: the standard XML property-list form with its
// declaration and document type, no indentation. Texts holding characters
// that XML cannot carry (control characters other than tab, line feed and
// carriage return, or bytes that are not UTF-8) are refused.
keelkit::Result<std::string> EncodeAgentDetails(const AgentDetails& details);

// Writes {cfgArbiterVersion, endpointID, privateEndpointID} to the identity
// file (the version argument is not used). Encoding and write errors are
// returned; on error the old file stays as it was.
keelkit::Error WriteAgentPublicID(const std::string& version, const std::string& endpointID,
                                  const std::string& privateEndpointID);
// The "endpointid" of the identity file: a read error is returned with "";
// content that does not decode gives "" and no error.
keelkit::Result<std::string> ReadAgentPublicID();

// The full path of the identity file under the current root prefix.
std::string IdentityFilePath();

}  // namespace hostwarden::arbiter
