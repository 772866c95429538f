// The error-code pair of error reports: a main code and a sub code, each
// written as Type_App_Error (for instance Err_Hostwarden_Internal), and a
// message.
//
//   auto pair = keelschema::errorCodePair::NewErrorCodePair("download failed");
//   auto words = keelkit::utils::DetermineErrorCodePair(err.Text());
//   pair.SetErrorCodes(words.type, words.code);
//   auto [mainCode, subCode, message] = pair.GetErrorDetails();
#pragma once

#include <string>
#include <tuple>

namespace keelschema::errorCodePair {

struct errorCode {
    std::string Type;
    std::string App;
    std::string Error;

    // Type "_" App "_" Error.
    std::string String() const;
    bool operator==(const errorCode&) const = default;
};

// Err_Hostwarden_Internal / Err_Hostwarden_Operational.
errorCode newMainErrorCode();
errorCode newSubErrorCode();

struct errorCodePair {
    errorCode MainCode;
    errorCode SubCode;
    std::string Message;

    // Sets Error of the main code and of the sub code.
    void SetErrorCodes(const std::string& mainError, const std::string& subError);
    // The main code's text, the sub code's text and the message.
    std::tuple<std::string, std::string, std::string> GetErrorDetails() const;
};

// A pair with the main code Err_Hostwarden_Internal, the sub code
// Err_Hostwarden_Operational and `message`.
errorCodePair NewErrorCodePair(std::string message);

}  // namespace keelschema::errorCodePair
