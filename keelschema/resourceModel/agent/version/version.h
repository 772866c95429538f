// The version report of the installed agent: the components found in the
// install folder and among the vendor packages, and the checksum of every
// file of the install folder.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "keelkit/json/binding.h"
#include "keelkit/utils/time.h"

namespace keelschema::version {

// One program of the install folder or one vendor package.
// Stored by the cloud as component_name, component_version,
// is_vendor_component, status, lastmodifiedon.
struct Component {
    std::string Name;
    std::string Version;
    bool IsVendorComponent = false;
    std::string Status;
    keelkit::utils::Time LastModifiedOn;  // the zero time when there is none

    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&Component::Name, "name"), Field(&Component::Version, "version"),
                          Field(&Component::IsVendorComponent, "isVendorComponent"),
                          Field(&Component::Status, "status", OmitEmpty),
                          Field(&Component::LastModifiedOn, "lastModifiedOn")};
    }
    bool operator==(const Component&) const = default;
};

// One file of the install folder. Stored as file_path, file_checksum.
struct File {
    std::string Path;      // relative to the scan root, "/" separators
    std::string Checksum;  // SHA-256, 64 lower-case hexadecimal digits

    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&File::Path, "path"), Field(&File::Checksum, "checksum")};
    }
    bool operator==(const File&) const = default;
};

// The report.
struct AgentVersion {
    std::string CreatedBy;
    std::string Name;
    std::string Type;
    std::string PartnerID;
    std::string ClientID;
    std::string SiteID;
    std::string AgentID;
    std::string EndpointID;
    std::string ProductVersion;
    std::string ManifestVersion;
    keelkit::utils::Time AgentTimestampUTC;
    keelkit::utils::Time DCTimestampUTC;  // never set here; written as the zero time
    std::vector<Component> Components;    // written [] when empty
    std::vector<File> Files;              // written [] when empty

    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&AgentVersion::CreatedBy, "createdBy", OmitEmpty),
                          Field(&AgentVersion::Name, "name"),
                          Field(&AgentVersion::Type, "type"),
                          Field(&AgentVersion::PartnerID, "partnerId", OmitEmpty),
                          Field(&AgentVersion::ClientID, "clientId", OmitEmpty),
                          Field(&AgentVersion::SiteID, "siteId", OmitEmpty),
                          Field(&AgentVersion::AgentID, "agentId", OmitEmpty),
                          Field(&AgentVersion::EndpointID, "endpointId", OmitEmpty),
                          Field(&AgentVersion::ProductVersion, "productVersion", OmitEmpty),
                          Field(&AgentVersion::ManifestVersion, "manifestVersion"),
                          Field(&AgentVersion::AgentTimestampUTC, "agentTimestampUTC"),
                          Field(&AgentVersion::DCTimestampUTC, "dcTimestampUTC"),
                          Field(&AgentVersion::Components, "components"),
                          Field(&AgentVersion::Files, "files")};
    }
    bool operator==(const AgentVersion&) const = default;
};

}  // namespace keelschema::version
