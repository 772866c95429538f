// The legacy agent's settings readers take their file and their decipher
// step through replaceable functions: the fuzz input stands in for the file,
// and deciphering gives the text back as it is (the cipher has a target of
// its own).
#pragma once

#include <string>
#include <string_view>

#include "fuzz/support/scratch.h"
#include "hostwarden/utility/legacy.h"

namespace fuzzsupport {

inline void LegacyFileIs(std::string_view input) {
    namespace utility = hostwarden::utility;
    ScratchFolder();
    utility::ioutilReadFile = [text = std::string(input)](const std::string&) {
        return keelkit::Result<std::string>{text, nullptr};
    };
    utility::utilVeilcrypt = [](const std::string&, const std::string& text) {
        return keelkit::Result<std::string>{text, nullptr};
    };
}

}  // namespace fuzzsupport
