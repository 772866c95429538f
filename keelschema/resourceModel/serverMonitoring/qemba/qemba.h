// Configuration profiles of the endpoint manifest and their targets.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "keelkit/json/binding.h"
#include "keelkit/utils/time.h"
#include "keelschema/resourceModel/serverMonitoring/qemba/uuid.h"

namespace keelschema::serverMonitoring::qemba {

using Time = keelkit::utils::Time;

// The kind of package a delta applies to (plain text in JSON).
using PackageType = std::string;

// A profile target (every field left out when empty).
struct ExtendedEndpointID {
    std::string PartnerID;
    std::string ClientID;
    std::string SiteID;
    // Optional because a plain UUID never counts as empty: without the wrapper, OmitEmpty would
    // have no effect and an unset ID would be written as the all-zero text.
    std::optional<UUID> EndpointID;
    std::string DynamicGroupID;

    // The order of this tuple is the order of the keys in the written text.
    static auto Fields() {
        using namespace keelkit::json;
        using M = ExtendedEndpointID;
        return std::tuple{Field(&M::PartnerID, "partnerID", OmitEmpty),
                          Field(&M::ClientID, "clientID", OmitEmpty),
                          Field(&M::SiteID, "siteID", OmitEmpty),
                          Field(&M::EndpointID, "endpointID", OmitEmpty),
                          Field(&M::DynamicGroupID, "dynamicGroupID", OmitEmpty)};
    }
};

// One configuration change. `Patch` is any JSON value, kept as it came.
struct Delta {
    std::string PackageName;  // always written: a profile needs it
    // Written under the key packageType, not type.
    PackageType Type;
    std::string FileName;
    std::string MinSupportedVersion;
    std::string MaxSupportedVersion;
    std::string Operation;
    // Holds JSON text rather than a parsed value, so 1.50, integers beyond 64 bits, member order
    // and repeated keys survive a round trip. Empty text means no patch and drops the key, while a
    // patch of null is the text "null" and is written.
    keelkit::json::RawMessage Patch;

    static auto Fields() {
        using namespace keelkit::json;
        using M = Delta;
        // Only packageName lacks OmitEmpty, so a default Delta becomes {"packageName":""}.
        return std::tuple{Field(&M::PackageName, "packageName"),
                          Field(&M::Type, "packageType", OmitEmpty),
                          Field(&M::FileName, "fileName", OmitEmpty),
                          Field(&M::MinSupportedVersion, "minSupportedVersion", OmitEmpty),
                          Field(&M::MaxSupportedVersion, "maxSupportedVersion", OmitEmpty),
                          Field(&M::Operation, "operation", OmitEmpty),
                          Field(&M::Patch, "patch", OmitEmpty)};
    }
};

// A configuration profile. `PartnerID` is never written nor read.
struct Profile {
    // Has no entry in Fields(), so a partnerID key at the profile's level is skipped on reading
    // without an error. The partner IDs that do reach the JSON are those of the targets.
    std::string PartnerID;
    // Written even when unset, then as 00000000-0000-0000-0000-000000000000.
    UUID ID;
    std::string Description;
    std::string FeatureName;
    std::string Tag;
    std::vector<ExtendedEndpointID> Targets;
    std::string Condition;
    // Written under the key configurations; renaming the member leaves the JSON unchanged,
    // renaming the key does not.
    std::vector<Delta> Deltas;
    std::string ConfigurationTemplate;
    // Without OmitEmpty an unset time is written as 0001-01-01T00:00:00Z, and the same holds for
    // ModifiedTime.
    Time CreatedTime;
    std::string CreatedBy;
    Time ModifiedTime;
    std::string ModifiedBy;

    static auto Fields() {
        using namespace keelkit::json;
        using M = Profile;
        // id, tag, createdTime and modifiedTime are written in every profile; adding OmitEmpty to
        // tag would drop the key for an empty tag and change the stored form.
        return std::tuple{Field(&M::ID, "id"),
                          Field(&M::Description, "description", OmitEmpty),
                          Field(&M::FeatureName, "featureName", OmitEmpty),
                          Field(&M::Tag, "tag"),
                          Field(&M::Targets, "targets", OmitEmpty),
                          Field(&M::Condition, "condition", OmitEmpty),
                          Field(&M::Deltas, "configurations", OmitEmpty),
                          Field(&M::ConfigurationTemplate, "configurationTemplate", OmitEmpty),
                          Field(&M::CreatedTime, "createdTime"),
                          Field(&M::CreatedBy, "createdBy", OmitEmpty),
                          Field(&M::ModifiedTime, "modifiedTime"),
                          Field(&M::ModifiedBy, "modifiedBy", OmitEmpty)};
    }
};

}  // namespace keelschema::serverMonitoring::qemba
