// Writing JSON text, byte for byte in the form the rest of the system reads and
// compares: indent, escapes and number forms.
#include <charconv>
#include <cmath>

#include "keelkit/exception/exception.h"
#include "keelkit/json/binding.h"
#include "keelkit/json/source.h"
#include "keelkit/strings/strings.h"

namespace keelkit::json {

namespace {

// Turns values into JSON text and supplies the helpers that read parsed values back. Writing works
// as a stream of calls: a caller opens a container, gives keys and values, and closes it, while
// stack_ holds one level per open container so that commas and indents can be worked out on the
// way. The first failure is kept in err_, and later value, key and container calls then add
// nothing to out_. Reading follows the same first-error rule, with path_ naming the place in the
// document. The detail functions and the codecs at the end build on these two halves.
constexpr char kHex[] = "0123456789abcdef";

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not
// valid UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& rune) {
    // Bytes are compared as unsigned, since a plain char may be negative from 0x80 up and would
    // miss the ranges below.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n = s.size() - i;
    auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    // Two-byte forms start at 0xC2 because 0xC0 and 0xC1 could only encode values below 0x80,
    // which are overlong.
    if (c >= 0xC2 && c <= 0xDF) {
        if (n < 2 || !cont(i + 1)) return 0;
        rune = static_cast<char32_t>((c & 0x1F) << 6 | (b(i + 1) & 0x3F));
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
        // Each continuation byte gives six bits: E2 82 AC becomes 0x2000 | 0x80 | 0x2C, which is
        // U+20AC.
        rune = static_cast<char32_t>((c & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F));
        // The lead byte alone can't rule these out: E0 80 80 has the right shape but decodes to 0,
        // and ED A0 80 to the surrogate U+D800.
        if (rune < 0x800 || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        rune = static_cast<char32_t>((c & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 |
                                     (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F));
        // F4 is a valid lead byte only up to a point: F4 90 80 80 would give 0x110000, one past
        // the last code point.
        if (rune < 0x10000 || rune > 0x10FFFF) return 0;
        return 4;
    }
    // Reached by stray continuation bytes, C0, C1 and F5 to FF. ASCII bytes end here too, so
    // callers must handle those first.
    return 0;
}

// Copies a quoted string token as it stands, escaping <, >, & and U+2028/U+2029.
void AppendStringToken(std::string& out, std::string_view token, bool escapeHTML) {
    // Without escapeHTML the token is copied whole, U+2028 and U+2029 included, unlike in
    // AppendQuoted, which escapes those two in both modes.
    if (!escapeHTML) {
        out.append(token);
        return;
    }
    for (std::size_t i = 0; i < token.size(); ++i) {
        char c = token[i];
        if (c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[static_cast<unsigned char>(c) >> 4];
            out += kHex[c & 15];
        } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < token.size() &&
                   static_cast<unsigned char>(token[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(token[i + 2]) & 0xFE) == 0xA8) {
            out += "\\u202";
            // U+2028 is E2 80 A8 and U+2029 is E2 80 A9, so the low four bits of the last byte are
            // the final hex digit, 8 or 9.
            out += kHex[token[i + 2] & 15];
            i += 2;
        } else {
            out += c;
        }
    }
}

}  // namespace

Encoder::Encoder(Style style) : style_(std::move(style)) {}

void Encoder::Fail(Error err) {
    // The first error wins; later ones are dropped, so the report names the original cause.
    if (!err_) err_ = std::move(err);
}

// An empty indent selects the compact form, in which no line breaks are written between elements.
void Encoder::Newline(std::size_t depth) {
    if (style_.indent.empty()) return;
    out_ += '\n';
    for (std::size_t i = 0; i < depth; ++i) out_ += style_.indent;
}

// Writes the comma and line break due before an array element. Root values need neither, and for
// object members Key has already written them. It must run once per value, before the value's
// text, or count goes wrong and commas are lost or doubled.
void Encoder::BeforeValue() {
    if (stack_.empty() || !stack_.back().array) return;
    Level& l = stack_.back();
    if (l.count > 0) out_ += ',';
    // The array itself is on the stack, so stack_.size() is the depth of its elements: 1 inside a
    // root array.
    Newline(stack_.size());
    ++l.count;
}

void Encoder::BeginObject() {
    if (Failed()) return;
    // This must come before the push, because the new object is itself an element of the enclosing
    // array.
    BeforeValue();
    out_ += '{';
    stack_.push_back(Level{false, 0});
}

// Needs an open object on top of the stack, and exactly one value must follow. Duplicate keys are
// written as given.
void Encoder::Key(std::string_view key) {
    if (Failed()) return;
    Level& l = stack_.back();
    if (l.count > 0) out_ += ',';
    Newline(stack_.size());
    ++l.count;
    AppendQuoted(out_, key, style_.escapeHTML);
    out_ += ':';
    if (!style_.indent.empty()) out_ += ' ';
}

void Encoder::EndObject() {
    if (Failed()) return;
    Level l = stack_.back();
    // The level is popped before the line break so that the closing brace lines up with the
    // container's own depth. An empty object has count 0 and stays on one line as {}.
    stack_.pop_back();
    if (l.count > 0) Newline(stack_.size());
    out_ += '}';
}

void Encoder::BeginArray() {
    if (Failed()) return;
    BeforeValue();
    out_ += '[';
    stack_.push_back(Level{true, 0});
}

void Encoder::EndArray() {
    if (Failed()) return;
    Level l = stack_.back();
    stack_.pop_back();
    if (l.count > 0) Newline(stack_.size());
    out_ += ']';
}

void Encoder::String(std::string_view s) {
    if (Failed()) return;
    BeforeValue();
    AppendQuoted(out_, s, style_.escapeHTML);
}

void Encoder::Bool(bool b) {
    if (Failed()) return;
    BeforeValue();
    out_ += b ? "true" : "false";
}

void Encoder::Int(std::int64_t n) {
    if (Failed()) return;
    BeforeValue();
    out_ += std::to_string(n);
}

void Encoder::Uint(std::uint64_t n) {
    if (Failed()) return;
    BeforeValue();
    out_ += std::to_string(n);
}

void Encoder::Double(double d) {
    if (Failed()) return;
    // JSON has no form for NaN or infinity. The test comes before BeforeValue, so a refused value
    // leaves no stray comma.
    if (std::isnan(d) || std::isinf(d)) {
        return Fail(exception::New(std::string("json: unsupported value: ") +
                                   (std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"))));
    }
    BeforeValue();
    AppendDouble(out_, d);
}

void Encoder::Float(float f) {
    if (Failed()) return;
    // Double always refuses these values, so the error text is built in one place.
    if (std::isnan(f) || std::isinf(f)) return Double(static_cast<double>(f));
    BeforeValue();
    // The float is not widened first: 0.1f gives 0.1, whereas its double value would print as
    // 0.10000000149011612.
    AppendFloat(out_, f);
}

void Encoder::Null() {
    if (Failed()) return;
    BeforeValue();
    out_ += "null";
}

void Encoder::Raw(std::string_view text) {
    if (Failed()) return;
    // The whole text is validated before anything is written. The scan below relies on this: it
    // looks for closing quotes and pops keyNext without checking bounds or balance.
    if (!nlohmann::ordered_json::accept(text)) {
        return Fail(exception::New(text.find_first_not_of(" \t\r\n") == std::string_view::npos
                                       ? "json: unexpected end of JSON input"
                                       : "json: invalid JSON text"));
    }
    // Re-emit the tokens through the indenter; strings and numbers stay as written.
    std::vector<bool> keyNext;  // per object opened here: the next string is a key
    // Levels up to base belong to the caller and have no entry in keyNext. Without this bound, a
    // raw string given as a member's value would be taken for a key of the caller's object.
    const std::size_t base = stack_.size();
    auto inOwnObject = [&] { return stack_.size() > base && !stack_.back().array; };
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        // Whitespace and colons of the input are dropped, since the layout is written afresh from
        // the style.
        if (IsWhite(c) || c == ':') {
            ++i;
        } else if (c == ',') {
            // After a comma in an object the next string is a key. A comma inside an array must
            // not touch the flag, which belongs to an object further out.
            if (inOwnObject()) keyNext.back() = true;
            ++i;
        } else if (c == '{') {
            BeginObject();
            keyNext.push_back(true);
            ++i;
        } else if (c == '}') {
            EndObject();
            keyNext.pop_back();
            ++i;
        } else if (c == '[') {
            BeginArray();
            ++i;
        } else if (c == ']') {
            EndArray();
            ++i;
        } else if (c == '"') {
            std::size_t j = i + 1;
            while (text[j] != '"') j += text[j] == '\\' ? 2 : 1;
            std::string_view token = text.substr(i, j + 1 - i);
            if (inOwnObject() && keyNext.back()) {
                // Same layout steps as Key, but the token is already quoted and escaped; passing
                // it through Key would escape it a second time.
                Level& l = stack_.back();
                if (l.count > 0) out_ += ',';
                Newline(stack_.size());
                ++l.count;
                AppendStringToken(out_, token, style_.escapeHTML);
                out_ += ':';
                if (!style_.indent.empty()) out_ += ' ';
                // The string that follows the colon is a value, and stays one until the next
                // comma.
                keyNext.back() = false;
            } else {
                BeforeValue();
                AppendStringToken(out_, token, style_.escapeHTML);
            }
            i = j + 1;
        } else {
            // What remains is a number, true, false or null. It is copied up to the next
            // delimiter, so 1.0 or 1E5 keeps its spelling.
            std::size_t j = i;
            while (j < text.size() && !IsWhite(text[j]) && text[j] != ',' && text[j] != ']' &&
                   text[j] != '}')
                ++j;
            BeforeValue();
            out_.append(text.substr(i, j - i));
            i = j;
        }
    }
}

void Encoder::Finish() {
    if (style_.finalNewline) out_ += '\n';
}

void Encoder::AppendQuoted(std::string& out, std::string_view s, bool escapeHTML) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            bool html = c == '<' || c == '>' || c == '&';
            // Bytes from 0x20 to 0x7F pass unchanged, apart from the quote, the backslash and,
            // with escapeHTML, the three HTML characters.
            if (c >= 0x20 && c != '"' && c != '\\' && !(escapeHTML && html)) {
                out += static_cast<char>(c);
            } else {
                switch (c) {
                    case '"':
                        out += "\\\"";
                        break;
                    case '\\':
                        out += "\\\\";
                        break;
                    case '\n':
                        out += "\\n";
                        break;
                    case '\r':
                        out += "\\r";
                        break;
                    case '\t':
                        out += "\\t";
                        break;
                    default:
                        out += "\\u00";
                        out += kHex[c >> 4];
                        out += kHex[c & 15];
                }
            }
            ++i;
            continue;
        }
        char32_t rune = 0;
        std::size_t n = DecodeRune(s, i, rune);
        // Only one byte is skipped, so a cut-off sequence such as E2 82 at the end yields two
        // replacements.
        if (n == 0) {
            out += "\\ufffd";  // not UTF-8: one replacement per bad byte
            ++i;
            continue;
        }
        // These two are escaped whatever escapeHTML says.
        if (rune == 0x2028 || rune == 0x2029) {
            out += "\\u202";
            out += kHex[rune & 15];
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

namespace {
// Uses the shortest digits that read back to the same value. The callers ask for fixed form only
// for zero and for magnitudes from 1e-6 up to 1e21, which keeps the text well within the buffer.
template <class F>
void AppendShortest(std::string& out, F f, bool scientific) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f,
                           scientific ? std::chars_format::scientific : std::chars_format::fixed);
    std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    if (scientific) {
        // "1e-07" -> "1e-7" (two-digit negative exponents lose their zero).
        std::size_t n = text.size();
        // Only a two-digit exponent with a leading zero matches: 1e-10 has '1' in that place, and
        // 1e+21 has no minus sign.
        if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
            out.append(text.substr(0, n - 2));
            out += text[n - 1];
            return;
        }
    }
    out.append(text);
}
}  // namespace

void Encoder::AppendDouble(std::string& out, double d) {
    double a = std::fabs(d);
    // Zero is kept out of the scientific form, where it would print as 0e+00. At the edges, 1e-6
    // prints as 0.000001, 1e-7 as 1e-7 and 1e21 as 1e+21.
    AppendShortest(out, d, a != 0 && (a < 1e-6 || a >= 1e21));
}

void Encoder::AppendFloat(std::string& out, float f) {
    float a = std::fabs(f);
    AppendShortest(out, f, a != 0 && (a < 1e-6f || a >= 1e21f));
}

// ---------------------------------------------------------------------------

std::string_view Decoder::KindName(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return "bool";
        case Value::value_t::string:
            return "string";
        case Value::value_t::array:
            return "array";
        case Value::value_t::object:
            return "object";
        // Signed, unsigned and floating-point numbers are separate types in the library and share
        // this one name.
        default:
            return "number";
    }
}

std::string Decoder::Path() const {
    std::string p;
    for (const std::string& k : path_) {
        // Index parts begin with '[' and attach without a dot, so "a", "[0]", "b" gives a[0].b.
        if (!p.empty() && (k.empty() || k[0] != '[')) p += '.';
        p += k;
    }
    return p;
}

void Decoder::TypeError(const Value& v, std::string_view targetType) {
    if (err_) return;
    std::string msg = "json: cannot unmarshal ";
    msg += KindName(v);
    // Only numbers show their value in the message; other kinds are named by type alone.
    if (v.is_number()) {
        msg += ' ';
        msg += v.dump();
    }
    std::string path = Path();
    msg += path.empty() ? " into value" : " into field " + path;
    msg += " of type ";
    msg.append(targetType);
    err_ = exception::New(std::move(msg));
}

void Decoder::Fail(std::string message) {
    if (err_) return;
    std::string path = Path();
    if (!path.empty()) message += " (field " + path + ")";
    err_ = exception::New(std::move(message));
}

// ---------------------------------------------------------------------------

namespace detail {

// Keeps an entry only if it is the sole one at the smallest depth for its key, preserving input
// order. Depths 2 and 1 leave the entry at 1. Depths 2, 1 and 1 leave none: the tie at 1 removes
// both, and the deeper entry does not take their place.
std::vector<FieldEntry> ResolveDominance(std::vector<FieldEntry> entries) {
    std::vector<FieldEntry> out;
    out.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        int minDepth = entries[i].depth;
        int atMin = 0;
        for (const FieldEntry& other : entries) {
            if (other.key != entries[i].key) continue;
            if (other.depth < minDepth) {
                minDepth = other.depth;
                // A shallower entry makes the count for the previous depth void; the next test
                // then counts this entry as the first at the new depth.
                atMin = 0;
            }
            if (other.depth == minDepth) ++atMin;
        }
        if (entries[i].depth == minDepth && atMin == 1) out.push_back(entries[i]);
    }
    return out;
}

// An exact match must be sought through the whole list before case is ignored; otherwise key "id"
// could land on an earlier field "ID". The pointer refers into the given vector and lasts only as
// long as its elements stay in place.
const FieldEntry* FindField(const std::vector<FieldEntry>& fields, std::string_view key) {
    for (const FieldEntry& f : fields) {
        if (f.key == key) return &f;
    }
    for (const FieldEntry& f : fields) {
        if (strings::EqualFold(f.key, key)) return &f;
    }
    return nullptr;
}

void WriteHookOutput(Encoder& enc, const std::string& text, Error err) {
    if (err) {
        return enc.Fail(exception::New("json: error calling MarshalJSON: " + err.Text(), err));
    }
    // Checked here before Raw does its own check, so that the error names the hook as its source.
    if (!nlohmann::ordered_json::accept(text)) {
        return enc.Fail(exception::New(
            text.empty() ? "json: error calling MarshalJSON: unexpected end of JSON input"
                         : "json: error calling MarshalJSON: invalid JSON text"));
    }
    enc.Raw(text);
}

// Reads a value that was wrapped in a string: "12" in quotes yields the number 12. On false the
// error is already recorded in dec, and inner must not be used.
bool UnquoteAsString(Decoder& dec, const Value& v, Value& inner) {
    if (!v.is_string()) {
        dec.TypeError(v, "quoted value");
        return false;
    }
    const std::string& text = v.get_ref<const std::string&>();
    // With exceptions turned off, a failed parse returns a discarded value, which the next test
    // catches.
    inner = Value::parse(text, nullptr, false);
    if (inner.is_discarded()) {
        dec.Fail("json: invalid quoted value \"" + text + "\"");
        return false;
    }
    return true;
}

}  // namespace detail

// ---------------------------------------------------------------------------

void Codec<utils::Time>::Write(Encoder& enc, const utils::Time& v, unsigned) {
    if (!v.IsRFC3339Writable()) {
        return enc.Fail(exception::New("Time.MarshalJSON: year outside of range [0,9999]"));
    }
    enc.String(v.FormatRFC3339Nano());
}

void Codec<utils::Time>::Read(Decoder& dec, const Value& v, utils::Time& out, unsigned) {
    // Null leaves the target as it was, and so does a failed parse, since out is assigned only at
    // the end.
    if (v.is_null()) return;
    if (!v.is_string()) return dec.TypeError(v, "time");
    auto r = utils::Time::ParseRFC3339(v.get_ref<const std::string&>());
    if (r.err) return dec.Fail(r.err.Text());
    out = r.value;
}

void Codec<RawMessage>::Write(Encoder& enc, const RawMessage& v, unsigned) {
    // Empty text is not valid JSON and Raw would refuse it, so an unset message is written as
    // null.
    if (v.text.empty()) return enc.Null();
    enc.Raw(v.text);
}

void Codec<RawMessage>::Read(Decoder&, const Value& v, RawMessage& out, unsigned) {
    // The text as written, when the value comes from a document being read.
    if (detail::SourceScope::Find(v, out.text)) return;
    // A parsed value is valid UTF-8; a value built in code may not be, and
    // its bad bytes become U+FFFD rather than failing the read.
    out.text = v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace keelkit::json
