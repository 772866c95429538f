/*
 * Builds code texts from three parts; a new pair starts with default codes, and SetErrorCodes
 * later replaces only the last part of each, so the Err_Hostwarden prefix stays.
 */
#include "keelschema/resourceModel/errorCodePair/errorCodePair.h"

namespace keelschema::errorCodePair {

// Both underscores are written even when a part is empty.
std::string errorCode::String() const { return Type + "_" + App + "_" + Error; }

errorCode newMainErrorCode() { return errorCode{"Err", "Hostwarden", "Internal"}; }
errorCode newSubErrorCode() { return errorCode{"Err", "Hostwarden", "Operational"}; }

void errorCodePair::SetErrorCodes(const std::string& mainError, const std::string& subError) {
    MainCode.Error = mainError;
    SubCode.Error = subError;
}

std::tuple<std::string, std::string, std::string> errorCodePair::GetErrorDetails() const {
    return {MainCode.String(), SubCode.String(), Message};
}

errorCodePair NewErrorCodePair(std::string message) {
    return errorCodePair{newMainErrorCode(), newSubErrorCode(), std::move(message)};
}

}  // namespace keelschema::errorCodePair
