// The legacy agent's settings readers take their file and their decipher
// step from a host: the fuzz input stands in for the file, and deciphering
// gives the text back as it is (the cipher has a target of its own).
#pragma once

#include <string>
#include <string_view>

#include "fuzz/support/scratch.h"
#include "hostwarden/utility/legacy.h"

namespace fuzzsupport {

inline hostwarden::utility::LegacyHost LegacyHostReading(std::string_view input) {
    ScratchFolder();
    hostwarden::utility::LegacyHost host;
    host.ReadFile = [text = std::string(input)](const std::string&) {
        return keelkit::Result<std::string>{text, nullptr};
    };
    host.Veilcrypt = [](const std::string&, const std::string& text) {
        return keelkit::Result<std::string>{text, nullptr};
    };
    return host;
}

}  // namespace fuzzsupport
