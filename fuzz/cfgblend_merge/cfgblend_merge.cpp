// cfgblend's merge of two documents, as the installer scripts hand them over.
// Input: one mode letter ('e' equal, 'r' remove, anything else add), the
// source document, a NUL byte, the delta document. Both are read as files
// are; the merge result is written in the file form, which must read back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cfgblend/merge/merge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cfgblend::merge;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.empty()) return 0;
    Mode mode = input[0] == 'e' ? Mode::Equal : input[0] == 'r' ? Mode::Remove : Mode::Add;
    input.remove_prefix(1);
    std::size_t split = input.find('\0');
    if (split == std::string_view::npos) return 0;

    auto source = ParseText(std::string(input.substr(0, split)), "source");
    if (source.err) return 0;
    auto delta = ParseText(std::string(input.substr(split + 1)), "delta");
    if (delta.err) return 0;
    if (MergeMaps(source.value, delta.value, mode)) return 0;
    std::string written = Serialize(source.value);
    auto again = ParseText(written, "destination");
    if (again.err || Serialize(again.value) != written) std::abort();
    return 0;
}
