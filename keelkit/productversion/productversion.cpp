#include "keelkit/productversion/productversion.h"

#include <plist/plist.h>

#include "keelkit/exception/exception.h"
#include "keelkit/platform/files.h"
#include "keelkit/platform/process.h"
#include "keelkit/plist/plist.h"
#include "keelkit/utils/text.h"

namespace keelkit::productversion {
namespace {

// A receipt is a few hundred bytes; refuse anything absurd.
constexpr std::size_t kMaxReceiptBytes = 4u << 20;

// Text a list can hold: UTF-8 without a NUL (the library cuts a text at a NUL
// and writes one that is not UTF-8 as an empty string).
bool IsListText(std::string_view s) {
    constexpr std::string_view kEncodedReplacement = "\xEF\xBF\xBD";
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        char32_t cp = utils::DecodeRune(s, i);
        if (cp == 0) return false;
        if (cp == utils::kReplacementRune && s.substr(at, 3) != kEncodedReplacement) return false;
    }
    return true;
}

// The XML text of a tree: two trees with the same text hold the same values.
std::string XmlText(plist_t tree) {
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(tree, &xml, &length);
    if (xml == nullptr) return {};
    std::string text(xml, length);
    plist_to_xml_free(xml);
    return text;
}

}  // namespace

std::string GetSemanticVersion(std::string_view version) {
    std::string out;
    int parts = 0;
    std::size_t pos = 0;
    for (;;) {
        auto dot = version.find('.', pos);
        auto part =
            version.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        if (parts > 0) out.push_back('.');
        out.append(part);
        ++parts;
        if (dot == std::string_view::npos || parts == 3) break;
        pos = dot + 1;
    }
    return out;
}

Result<std::string> ReadVersionFile(const std::string& path) {
    if (auto err = platform::RefuseSpecialFile(path)) return {std::string(), err};
    auto text = platform::ReadFile(path, 1u << 20);
    if (text.err) return {std::string(), text.err};
    std::string value = std::move(text.value);
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return {std::move(value), nullptr};
}

Result<std::string> WriteVersionFile(const std::string& path, std::string_view version) {
    std::string text = GetSemanticVersion(version);
    return {text, platform::WriteFileAtomic(path, text, 0644)};
}

Error UpdateReceiptByCommand(const std::vector<std::string>& launcher, std::string_view version,
                             const std::string& receiptPath, std::chrono::milliseconds limit) {
    platform::ProcessSpec cmdSpec;
    cmdSpec.argv = launcher;
    for (std::string_view a : {std::string_view("-replace"), std::string_view("PackageVersion"),
                               std::string_view("-string"), version}) {
        cmdSpec.argv.emplace_back(a);
    }
    cmdSpec.argv.push_back(receiptPath);
    cmdSpec.timeout = limit;
    cmdSpec.newProcessGroup = true;
    cmdSpec.endGroupAtExit = true;
    cmdSpec.stdinMode = platform::Stdio::Null;
    auto run = platform::RunProcess(cmdSpec);
    if (run.err) return run.err;
    return platform::ExitError(run.value);
}

Error UpdateReceiptByLibrary(std::string_view version, const std::string& receiptPath) {
    if (auto err = platform::RefuseSpecialFile(receiptPath)) return err;
    auto data = platform::ReadFile(receiptPath, kMaxReceiptBytes);
    if (data.err) return data.err;
    auto parsed = plist::ParsePlist(data.value);
    if (parsed.err) return Errorf("%s: %w", receiptPath, parsed.err);
    const plist::PlistPtr& root = parsed.value;
    if (plist_get_node_type(root.get()) != PLIST_DICT) {
        return Errorf("%s: property list is not a dictionary", receiptPath);
    }
    if (!IsListText(version))
        return Errorf("%s: version %q is not UTF-8 text", receiptPath, version);
    std::string text(version);
    plist_dict_set_item(root.get(), "PackageVersion", plist_new_string(text.c_str()));
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root.get(), &bin, &length);
    if (bin == nullptr || length == 0) {
        if (bin != nullptr) plist_to_bin_free(bin);
        return Errorf("%s: cannot encode property list", receiptPath);
    }
    std::string encoded(bin, length);
    plist_to_bin_free(bin);
    // The receipt is replaced only by what reads back as the same list: the
    // library would write a text of the old receipt that is not UTF-8 as an
    // empty string, and the receipt would lose it.
    auto back = plist::ParsePlist(encoded);
    if (back.err || XmlText(back.value.get()) != XmlText(root.get())) {
        return Errorf("%s: the receipt holds values that would not survive being rewritten",
                      receiptPath);
    }
    return platform::WriteFileAtomic(receiptPath, encoded, 0644);
}

}  // namespace keelkit::productversion
