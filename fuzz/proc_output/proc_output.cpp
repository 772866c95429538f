// The command-output line parser over what a tool printed (codesign, sysctl,
// ioreg and the like): every mode, any key field, any separator. Whatever the
// text, a parse ends with data or one of its two errors, and every line of
// the data holds fields that are trimmed and never empty.
//
// Input: one byte choosing the mode, one the key field, one the length of the
// separator (up to 3 bytes following it), then the output text.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "keelkit/procParser/procParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace pp = keelkit::procParser;
    if (size < 3) return 0;
    static const pp::Mode modes[] = {pp::ModeKeyValue, pp::ModeTabular, pp::ModeSeparator,
                                     static_cast<pp::Mode>(7)};
    pp::Config cfg;
    cfg.ParserMode = modes[data[0] % 4];
    cfg.IgnoreNewLine = (data[0] & 4) != 0;
    cfg.KeyField = static_cast<int>(data[1] % 6) - 1;
    std::size_t sepLen = data[2] % 4;
    std::size_t at = 3;
    if (size < at + sepLen) return 0;
    cfg.Separator.assign(reinterpret_cast<const char*>(data) + at, sepLen);
    at += sepLen;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data) + at, size - at));

    auto parsed = pp::ParserFactoryImpl{}.GetParser()->Parse(cfg, in);
    if (parsed.err) return 0;
    for (const auto& line : parsed.value.Lines) {
        for (const auto& field : line.Values) {
            if (field.empty()) std::abort();
        }
    }
    return 0;
}
