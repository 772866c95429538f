// Helpers of the update subsystem: installation order of packages, checksums
// of records, profile status records, the clock and the architecture name.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "keelkit/exception/error.h"
#include "keelkit/json/json.h"
#include "keelkit/utils/time.h"
#include "keelkit/utils/utils.h"
#include "keelschema/resourceModel/agent/autoupdate/autoupdate.h"
#include "keelschema/resourceModel/serverMonitoring/qemba/qemba.h"

namespace hostwarden::utility {

// Packages in installation order: "installwright", then "hostwarden", then
// the other packages by name in the order their names first appear (a later
// package of the same name replaces an earlier one), then the "thirdparty"
// packages and the "package-vendor" packages, each in their given order.
// Fewer than two packages are returned unchanged.
std::vector<keelschema::autoupdate::Package> ArrangePackages(
    const std::vector<keelschema::autoupdate::Package>& packages);

// The MD5 (32 lower-case hexadecimal digits) of the value's compact JSON
// (map keys sorted, "<", ">" and "&" as \u003c, \u003e, \u0026). An encoding
// failure gives "Failed to marshal %+v before calculating its md5. error: %+v".
template <class T>
keelkit::Result<std::string> CalculateMD5Checksum(const T& value) {
    auto text = keelkit::json::Marshal(value);
    if (text.err) {
        return {{},
                keelkit::Errorf("Failed to marshal %+v before calculating its md5. error: %+v",
                                "value", text.err)};
    }
    return {keelkit::utils::GetChecksum(text.value), {}};
}

// The status record of a profile about to be applied: its JSON, its id as
// UUID text, status "CREATED", the current time; an encoding failure gives an
// empty record and the error.
keelkit::Result<keelschema::autoupdate::ProfileInstallationStatuses>
ProfileToProfileInstallationStatus(const std::string& operation, const std::string& manifestVersion,
                                   const keelschema::serverMonitoring::qemba::Profile& profile);
// The same record stamped with the time `now`.
keelkit::Result<keelschema::autoupdate::ProfileInstallationStatuses> ProfileInstallationStatusAt(
    const std::string& operation, const std::string& manifestVersion,
    const keelschema::serverMonitoring::qemba::Profile& profile, keelkit::utils::Time now);

// The architecture name the manifests use for this agent: "amd64".
std::string GetArchName();

// The characters (code points) of a UTF-8 text in ascending order, as UTF-8;
// bytes that are not UTF-8 count as U+FFFD.
std::string SortRunes(std::string_view text);

}  // namespace hostwarden::utility
