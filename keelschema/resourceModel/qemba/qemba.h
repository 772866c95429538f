// The endpoint manifest: the packages of the endpoint together with its
// configuration profiles (keyed by the profile's UUID).
#pragma once

#include <map>
#include <string>
#include <tuple>

#include "keelkit/json/binding.h"
#include "keelschema/resourceModel/agent/autoupdate/autoupdate.h"
#include "keelschema/resourceModel/serverMonitoring/qemba/qemba.h"

namespace keelschema::qemba {

using Profile = serverMonitoring::qemba::Profile;
using UUID = serverMonitoring::qemba::UUID;

// Every field left out when empty. Profiles are written under their UUID text.
struct EndpointManifest {
    std::string Version;
    std::string ManifestVesrion;
    std::map<std::string, autoupdate::Package> Packages;
    std::map<UUID, Profile> Profiles;

    static auto Fields() {
        using namespace keelkit::json;
        using M = EndpointManifest;
        return std::tuple{Field(&M::Version, "version", OmitEmpty),
                          Field(&M::ManifestVesrion, "manifestVersion", OmitEmpty),
                          Field(&M::Packages, "packages", OmitEmpty),
                          Field(&M::Profiles, "profiles", OmitEmpty)};
    }
};

}  // namespace keelschema::qemba
