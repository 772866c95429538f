/*
 * Checks the default texts of a new pair, then the texts after its codes are replaced by words
 * taken from an error text.
 */
#include "keelschema/resourceModel/errorCodePair/errorCodePair.h"

#include <gtest/gtest.h>

#include "keelkit/utils/utils.h"

namespace keelschema::errorCodePair {
namespace {

TEST(ErrorCodePair, FreshPairAndCodesFromAnErrorText) {
    auto pair = NewErrorCodePair("msg");
    EXPECT_EQ(pair.GetErrorDetails(),
              std::make_tuple(std::string("Err_Hostwarden_Internal"),
                              std::string("Err_Hostwarden_Operational"), std::string("msg")));
    // The word before the bar becomes the main code's last part and the word after it the sub
    // code's, without the spaces around the bar.
    auto words = keelkit::utils::DetermineErrorCodePair("FileSystem | Diskfull");
    pair.SetErrorCodes(words.type, words.code);
    auto [mainCode, subCode, message] = pair.GetErrorDetails();
    EXPECT_EQ(mainCode, "Err_Hostwarden_FileSystem");
    EXPECT_EQ(subCode, "Err_Hostwarden_Diskfull");
    EXPECT_EQ(message, "msg");
}

}  // namespace
}  // namespace keelschema::errorCodePair
