/*
 * Merges one JSON object into another and writes the result as tab-indented text. Merge parses
 * both files, changes the source value in memory, serializes it and hands the text to
 * WriteFileAtomic, so an error on the way leaves the destination untouched. MergeMaps walks the
 * delta's keys and calls itself for objects and MergeArrays for arrays, which in turn calls
 * MergeMaps for records with matching keys. Parsing turns numbers into doubles and limits nesting
 * before the recursive merge and output run.
 */
#include "cfgblend/merge/merge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

namespace cfgblend::merge {

namespace {

using json = nlohmann::json;
using keelkit::Error;
using keelkit::Result;
using keelkit::exception::New;

// 64 MiB, checked both while a file is read and again on text handed straight to ParseText.
constexpr std::size_t kMaxFileSize = 64u * 1024u * 1024u;
// MergeMaps and AppendValue recurse with the nesting of the values, so this limit also bounds
// their use of the stack.
constexpr int kMaxDepth = 1000;

// Numbers become doubles (the file form knows only one kind of number);
// values nested deeper than kMaxDepth and numbers out of range are refused.
Error Normalize(json& v, int depth) {
    // The outermost value has depth 0, so a value at depth 1000 passes and one at 1001 is refused.
    if (depth > kMaxDepth) return New("JSON nested too deeply");
    switch (v.type()) {
        case json::value_t::number_integer:
            // Whole numbers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
            v = static_cast<double>(v.get<std::int64_t>());
            break;
        case json::value_t::number_unsigned:
            v = static_cast<double>(v.get<std::uint64_t>());
            break;
        case json::value_t::number_float:
            if (!std::isfinite(v.get<double>())) return New("number out of range");
            break;
        case json::value_t::object:
        case json::value_t::array:
            for (auto& child : v) {
                if (auto err = Normalize(child, depth + 1)) return err;
            }
            break;
        default:
            break;
    }
    return nullptr;
}

// The reader takes "-0" for the whole number 0, which would lose its sign
// once numbers are doubles: such tokens (outside texts) become "-0.0".
std::string KeepNegativeZero(std::string data) {
    std::string out;
    bool inText = false;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        char c = data[i];
        if (inText) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // text.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inText = false;
            }
            continue;
        }
        if (c == '"') {
            inText = true;
            continue;
        }
        if (c != '-' || i + 1 >= data.size() || data[i + 1] != '0') continue;
        // At the end of the data a blank stands in for the next character, so a final "-0" counts
        // as a complete token.
        char next = i + 2 < data.size() ? data[i + 2] : ' ';
        // In "-0.5" or "-0e3" the token goes on and is already read as a floating-point number, so
        // it stays as it is.
        if ((next >= '0' && next <= '9') || next == '.' || next == 'e' || next == 'E') continue;
        if (out.empty()) out.reserve(data.size() + 16);
        // copied marks how much of the input is already in out. For "[-0,1]" the token is at 1:
        // "[-0" and ".0" are appended, copied becomes 3, and the tail ",1]" follows after the
        // loop.
        out.append(data, copied, i + 2 - copied);
        out += ".0";
        copied = i + 2;
        ++i;
    }
    // A rewritten token ends at position 2 or later, so 0 means that none was found and the input
    // goes back unchanged.
    if (copied == 0) return data;
    out.append(data, copied, std::string::npos);
    return out;
}

// The reader's error without the text that it last read: configuration files
// carry credentials, and the log must not repeat any of their content.
std::string ParseErrorText(const json::exception& e) {
    std::string text = e.what();
    if (text.starts_with("[json.exception.")) {
        // Drops the library's own prefix, such as "[json.exception.parse_error.101] ".
        if (auto close = text.find("] "); close != std::string::npos) text.erase(0, close + 2);
    }
    if (auto read = text.find("; last read:"); read != std::string::npos) text.erase(read);
    return text;
}

void SourceHasKey(json& source, const std::string& key, const json& deltaValue, Mode mode) {
    // Removal goes by key alone: the delta's value need not equal the source's. The other two
    // modes overwrite the value.
    if (mode == Mode::Remove) {
        source.erase(key);
    } else {
        source[key] = deltaValue;
    }
}

void SourceNotHasKey(json& source, const std::string& key, const json& deltaValue, Mode mode) {
    // A key that the source lacks is added in Add mode only; Equal changes existing keys, and
    // Remove has nothing to erase.
    if (mode == Mode::Add) source[key] = deltaValue;
}

// The text of a record's key property, when the element is a record that has one.
const std::string* RecordKey(const json& element, const std::string& keyProp) {
    // The pointer returned points into element, so it is valid only while that element lives
    // unchanged.
    if (!element.is_object()) return nullptr;
    auto it = element.find(keyProp);
    if (it == element.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

// Merges arrays of records matched by a key property. A plain array as delta matches on "name"; an
// object such as {"prop":"id","value":[...]} matches on "id" and takes its records from "value".
// An object without a "value" array supplies no records, and a delta that is neither array nor
// object is an error.
Error MergeArrays(json& sourceArray, const json& deltaValue, Mode mode) {
    static const json kNoRecords = json::array();
    std::string keyProp;
    const json* deltaArray = &kNoRecords;
    if (deltaValue.is_array()) {
        keyProp = "name";
        deltaArray = &deltaValue;
    } else if (deltaValue.is_object()) {
        auto prop = deltaValue.find("prop");
        auto value = deltaValue.find("value");
        if (value != deltaValue.end() && value->is_array()) {
            deltaArray = &*value;
            if (prop != deltaValue.end() && prop->is_string()) keyProp = prop->get<std::string>();
        }
    } else {
        return New("Not supported format for delta file");
    }

    // The source's records by key, in the order of their first appearance;
    // elements that cannot be keyed keep their place.
    struct Slot {
        // For a keyed slot element stays null, and the record itself is kept in index under key.
        bool keyed;
        std::string key;
        json element;
    };
    std::vector<Slot> order;
    std::map<std::string, json> index;
    for (const auto& element : sourceArray) {
        if (const std::string* key = RecordKey(element, keyProp)) {
            // A repeated key keeps its first place but takes its last content: a (v 1), b, a (v 2)
            // gives a (v 2), b.
            if (!index.contains(*key)) order.push_back({true, *key, {}});
            index[*key] = element;
        } else {
            order.push_back({false, {}, element});
        }
    }

    std::vector<std::string> deltaOrder;
    // Holds pointers into deltaValue, which must stay unchanged until the merge loop ends. The
    // last of several records with one key wins, and delta elements without a key are passed over.
    std::map<std::string, const json*> deltaIndex;
    for (const auto& element : *deltaArray) {
        if (const std::string* key = RecordKey(element, keyProp)) {
            if (!deltaIndex.contains(*key)) deltaOrder.push_back(*key);
            deltaIndex[*key] = &element;
        }
    }

    for (const auto& key : deltaOrder) {
        const json& deltaRecord = *deltaIndex[key];
        auto it = index.find(key);
        if (it == index.end()) {
            // New records go to the end in the delta's order. In the other modes a record unknown
            // to the source is ignored.
            if (mode == Mode::Add) {
                index[key] = deltaRecord;
                order.push_back({true, key, {}});
            }
            continue;
        }
        // A failure inside one record leaves the rest of the merge going.
        (void)MergeMaps(it->second, deltaRecord, mode);
    }

    json result = json::array();
    for (auto& slot : order) {
        if (!slot.keyed) {
            result.push_back(std::move(slot.element));
            continue;
        }
        json& record = index[slot.key];
        // A record left with no properties is dropped. In Remove mode a delta equal to
        // {"name":"a","v":1} erases both properties and so the record, while {"name":"a"} alone
        // erases the name and leaves {"v":1}.
        if (!record.empty()) result.push_back(std::move(record));
    }
    sourceArray = std::move(result);
    return nullptr;
}

// Appends s as a JSON text in quotes. Each continue below goes on to the next byte of the for
// loop, so just the bytes without an escape of their own reach the end of its body.
void AppendQuoted(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '<':
            case '>':
            case '&':
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
                continue;
            default:
                break;
        }
        if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
            continue;
        }
        // U+2028 and U+2029 end lines in some readers: escape them too.
        if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            // The character takes three bytes: two are skipped here and the third by the loop's
            // own step.
            i += 2;
            continue;
        }
        out.push_back(static_cast<char>(c));
    }
    out.push_back('"');
}

// The shortest digits that read back as the same double, written plainly for
// magnitudes in [1e-6, 1e21) and with an exponent otherwise (1e+21, 1e-7).
// Plain numbers take the shortest digits and fill with zeros up to the point
// (2.5007301531837225e+20 is 250073015318372250000, not the exact
// 250073015318372253696).
void AppendNumber(std::string& out, double d) {
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back as the same value,
    // here as 1.5e+03. That needs far less than 64 characters.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    auto e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    // atoi accepts the sign and leading zeros: "+03" gives 3 and "-07" gives -7.
    int exp = std::atoi(std::string(text.substr(e + 1)).c_str());
    double a = std::fabs(d);
    // Zero is smaller than 1e-6 but must be written plainly, hence the separate test.
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        out += mantissa;
        out += 'e';
        out += exp < 0 ? '-' : '+';
        // At least two exponent digits, as in 1e+21, but one for small ones: 1e-7.
        std::string digits = std::to_string(exp < 0 ? -exp : exp);
        if (exp >= 0 && digits.size() < 2) digits.insert(0, "0");
        out += digits;
        return;
    }
    if (!mantissa.empty() && mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits.push_back(c);
    }
    // exp is the place of the first digit relative to the point. 0.00025 is 2.5e-04: "0.", three
    // zeros, then "25".
    if (exp < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
        // The digits end at or before the point: 1500 is 1.5e+03, so "15" is filled with two zeros
        // to four places.
        out += digits;
        out.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
    } else {
        // The point falls inside the digits: 12.5 is 1.25e+01, so "125" is split after two.
        out += std::string_view(digits).substr(0, static_cast<std::size_t>(exp) + 1);
        out += '.';
        out += std::string_view(digits).substr(static_cast<std::size_t>(exp) + 1);
    }
}

void AppendIndent(std::string& out, int depth) {
    out.append(static_cast<std::size_t>(depth), '\t');
}

// Writes the value from the current position without indenting its first line, since the caller
// has already written the indent or the key. depth is the level of the closing bracket; children
// stand one tab deeper.
void AppendValue(std::string& out, const json& v, int depth) {
    switch (v.type()) {
        case json::value_t::null:
        case json::value_t::discarded:
            out += "null";
            break;
        case json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case json::value_t::number_integer:
            AppendNumber(out, static_cast<double>(v.get<std::int64_t>()));
            break;
        case json::value_t::number_unsigned:
            AppendNumber(out, static_cast<double>(v.get<std::uint64_t>()));
            break;
        case json::value_t::number_float:
            AppendNumber(out, v.get<double>());
            break;
        case json::value_t::string:
            AppendQuoted(out, v.get_ref<const std::string&>());
            break;
        case json::value_t::binary:
            out += "null";
            break;
        case json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                break;
            }
            out += "[\n";
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ",\n";
                first = false;
                AppendIndent(out, depth + 1);
                AppendValue(out, e, depth + 1);
            }
            out += "\n";
            AppendIndent(out, depth);
            out += "]";
            break;
        }
        case json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                break;
            }
            out += "{\n";
            bool first = true;
            // The library's default object type is a sorted map, so keys come out in sorted order
            // and not in the order of the input file.
            for (const auto& [key, e] : v.items()) {
                if (!first) out += ",\n";
                first = false;
                AppendIndent(out, depth + 1);
                AppendQuoted(out, key);
                out += ": ";
                AppendValue(out, e, depth + 1);
            }
            out += "\n";
            AppendIndent(out, depth);
            out += "}";
            break;
        }
    }
}

}  // namespace

// Any word other than "equal" and "remove" selects Add.
Mode ModeFromWord(std::string_view word) {
    if (word == "equal") return Mode::Equal;
    if (word == "remove") return Mode::Remove;
    return Mode::Add;
}

Result<json> ParseFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {{}, PathError("open", path, errno)};
    std::string data;
    Error readErr = ReadChunks(fd, path, [&](std::string_view chunk) -> Error {
        data.append(chunk);
        // Checking after each chunk stops the reading soon after the limit, so an oversized file
        // is not loaded whole.
        if (data.size() > kMaxFileSize) return New("read " + path + ": file too large");
        return nullptr;
    });
    ::close(fd);
    if (readErr) return {{}, readErr};
    return ParseText(std::move(data), path);
}

Result<json> ParseText(std::string data, const std::string& path) {
    if (data.size() > kMaxFileSize) return {{}, New("read " + path + ": file too large")};
    json value;
    try {
        std::istringstream in(KeepNegativeZero(std::move(data)));
        in >> value;  // the first JSON value; what follows it is ignored
    } catch (const json::exception& e) {
        return {{}, New("parse " + path + ": " + ParseErrorText(e))};
    }
    // MergeMaps looks values up by key, so the outermost value on both sides has to be an object.
    if (!value.is_object()) return {{}, New("parse " + path + ": the JSON value is not an object")};
    if (auto err = Normalize(value, 0)) return {{}, New("parse " + path + ": " + err.Text())};
    return {std::move(value), nullptr};
}

// Applies delta to source in place and stops at the first error, with the keys handled before it
// already changed. Callers that must not keep a half-merged value have to discard it, as Merge
// does by returning before the write. source and delta must be separate values, because source
// changes while delta is being walked.
Error MergeMaps(json& source, const json& delta, Mode mode) {
    for (const auto& [key, deltaValue] : delta.items()) {
        auto it = source.find(key);
        if (it == source.end()) {
            SourceNotHasKey(source, key, deltaValue, mode);
            continue;
        }
        json& sourceValue = *it;
        // The kind of the source's value decides how the delta applies. In Remove mode an object
        // that loses its last key stays as {}, unlike a record in an array.
        if (sourceValue.is_object()) {
            if (!deltaValue.is_object()) return New("TypeMismatch: " + key);
            if (auto err = MergeMaps(sourceValue, deltaValue, mode)) {
                // Keys are appended on the way out, innermost first: a mismatch at c inside b
                // inside a reads "TypeMismatch: c:b:a".
                return New(err.Text() + ":" + key);
            }
        } else if (sourceValue.is_array()) {
            if (auto err = MergeArrays(sourceValue, deltaValue, mode)) return err;
        } else {
            // In Remove mode this erases the entry, after which it and sourceValue no longer refer
            // to anything.
            SourceHasKey(source, key, deltaValue, mode);
        }
    }
    return nullptr;
}

std::string Serialize(const json& value) {
    std::string out;
    AppendValue(out, value, 0);
    out += "\n";
    return out;
}

// Both inputs are fully in memory before the write, so the destination may be the source file
// itself.
Error Merge(const Settings& settings) {
    auto source = ParseFile(settings.Source);
    if (source.err) return source.err;
    auto delta = ParseFile(settings.Delta);
    if (delta.err) return delta.err;
    if (auto err = MergeMaps(source.value, delta.value, ModeFromWord(settings.Mode))) return err;
    return WriteFileAtomic(settings.Destination, Serialize(source.value));
}

}  // namespace cfgblend::merge
