/*
 * Turns record and field names into table and column names by fixed rules, with no state.
 * ToColumnName first rewrites initialisms as ordinary capitalised words and then splits at
 * capitals. ToTableName feeds that result to Pluralize, which changes the last word through
 * PluralWord. The rules there run from special to general and the first match wins, so moving one
 * can change a stored name.
 */
#include "keelkit/db/sqlite/naming.h"

#include <array>
#include <cctype>

namespace keelkit::sqlite {
namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Initialisms that count as one word, longest first where one is a prefix of another.
constexpr std::array<std::string_view, 34> kInitialisms = {
    "ASCII", "HTTPS", "GUID", "HTML", "HTTP", "JSON", "SMTP", "UUID", "UTF8", "XSRF", "API", "CPU",
    "CSS",   "DNS",   "EOF",  "LHS",  "QPS",  "RAM",  "RHS",  "RPC",  "SLA",  "SSH",  "TLS", "TTL",
    "UID",   "URI",   "URL",  "UTC",  "XML",  "XSS",  "ID",   "IP",   "UI",   "VM",
};

// Length of the initialism that starts at `i` and ends at a word end, or 0.
std::size_t InitialismAt(std::string_view s, std::size_t i) {
    // A word that matches but does not end at a word end is skipped, and the shorter entries after
    // it still get a try.
    for (std::string_view word : kInitialisms) {
        if (s.substr(i, word.size()) != word) continue;
        std::size_t end = i + word.size();
        // A following capital ends the word, so "HTTPURL" gives HTTP and then URL and ends up as
        // "http_url". The split at capitals alone would leave "httpurl".
        if (end == s.size() || IsUpper(s[end]) || IsDigit(s[end]) || s[end] == '_')
            return word.size();
        // A plural initialism ("URLs", "IDs") is one word too.
        if (s[end] == 's' && (end + 1 == s.size() || IsUpper(s[end + 1]) || s[end + 1] == '_')) {
            // The length leaves out the plural "s", which ToColumnName then copies as an ordinary
            // letter. Without this case "UserIDs" would become "user_i_ds".
            return word.size();
        }
    }
    return 0;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool IsVowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// Plural of one lower-case word.
std::string PluralWord(std::string_view w) {
    std::string s(w);
    if (s.empty()) return s;
    static constexpr std::array<std::string_view, 10> kUncountable = {
        "equipment", "information", "rice",  "money", "species",
        "series",    "fish",        "sheep", "jeans", "police"};
    for (std::string_view u : kUncountable) {
        if (s == u) return s;
    }
    struct Irregular {
        std::string_view one, many;
    };
    static constexpr std::array<Irregular, 5> kIrregular = {{{"person", "people"},
                                                             {"man", "men"},
                                                             {"child", "children"},
                                                             {"sex", "sexes"},
                                                             {"move", "moves"}}};
    for (const auto& irr : kIrregular) {
        // Only the ending is replaced, so a prefix written together with the word is kept.
        if (EndsWith(s, irr.one))
            return s.substr(0, s.size() - irr.one.size()) + std::string(irr.many);
        if (EndsWith(s, irr.many)) return s;
    }
    // Drops the last `n` letters and adds an ending: cut(2, "ices") turns "index" into "indices".
    auto cut = [&](std::size_t n, std::string_view add) {
        return s.substr(0, s.size() - n) + std::string(add);
    };
    if (EndsWith(s, "quiz")) return s + "zes";
    if (s == "ox") return "oxen";
    if (s == "oxen") return s;
    if (s == "mouse" || s == "louse") return cut(4, "ice");
    if (s == "mice" || s == "lice") return s;
    // Has to come before the "x" rule, which would make "indexes".
    for (std::string_view stem : {"matrix", "vertex", "index"}) {
        if (EndsWith(s, stem)) return cut(2, "ices");
    }
    if (EndsWith(s, "x") || EndsWith(s, "ch") || EndsWith(s, "ss") || EndsWith(s, "sh"))
        return s + "es";
    // A "y" after a consonant changes, as in "category" to "categories". After a vowel it falls
    // through to the plain "s", as in "key" to "keys".
    if (EndsWith(s, "y") && s.size() >= 2 &&
        (!IsVowel(s[s.size() - 2]) && s[s.size() - 2] != 'y')) {
        return cut(1, "ies");
    }
    // The "u" before this "y" counts as a vowel above, so words like "soliloquy" need their own
    // rule.
    if (EndsWith(s, "quy")) return cut(1, "ies");
    if (EndsWith(s, "hive")) return s + "s";
    // "knife" becomes "knives", while a double "f" as in "giraffe" is left for the plain "s".
    if (EndsWith(s, "fe") && s.size() >= 3 && s[s.size() - 3] != 'f') return cut(2, "ves");
    if (EndsWith(s, "lf") || EndsWith(s, "rf")) return cut(1, "ves");
    // Together with the "bus" and "status" rules this must stay ahead of the final "s" test, which
    // would return "analysis" unchanged.
    if (EndsWith(s, "sis")) return cut(2, "es");
    if (EndsWith(s, "ta") || EndsWith(s, "ia")) return s;
    if (EndsWith(s, "tum") || EndsWith(s, "ium")) return cut(2, "a");
    if (EndsWith(s, "buffalo") || EndsWith(s, "tomato")) return s + "es";
    if (s == "bus" || EndsWith(s, "bus")) return s + "es";
    if (EndsWith(s, "alias") || EndsWith(s, "status") || EndsWith(s, "campus")) return s + "es";
    if (EndsWith(s, "octopus") || EndsWith(s, "virus")) return cut(2, "i");
    if (EndsWith(s, "octopi") || EndsWith(s, "viri")) return s;
    if (s == "axis" || s == "testis") return cut(2, "es");
    // What still ends in "s" here is taken as plural already, so "profiles" and "statuses" stay as
    // they are.
    if (EndsWith(s, "s")) return s;
    return s + "s";
}

}  // namespace

std::string ToColumnName(std::string_view name) {
    // Pass 1: initialisms become capitalised words ("URL" -> "Url").
    std::string s;
    s.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        // Tried at capitals alone, as each entry in the table starts with one.
        std::size_t n = IsUpper(name[i]) ? InitialismAt(name, i) : 0;
        if (n > 0) {
            s += name[i];
            for (std::size_t k = 1; k < n; ++k) {
                s += static_cast<char>(std::tolower(static_cast<unsigned char>(name[i + k])));
            }
            i += n;
        } else {
            s += name[i++];
        }
    }
    // Pass 2: a word starts at a capital after a lower-case letter or digit, and at
    // the last capital of a run that a lower-case letter follows ("HTTPServer").
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // "Sha256Sum" breaks before the second "S" because a digit precedes it. The underscore
        // test keeps a name that already has one there from getting two.
        if (i > 0 && IsUpper(c) && s[i - 1] != '_') {
            char prev = s[i - 1];
            bool nextLower = i + 1 < s.size() && IsLower(s[i + 1]);
            if (IsLower(prev) || IsDigit(prev) || (IsUpper(prev) && nextLower)) out += '_';
        }
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string Pluralize(std::string_view snakeName) {
    std::size_t cut = snakeName.rfind('_');
    // For "installation_status" the last underscore is at 12, so the word starts at 13. Without an
    // underscore the whole name is the word.
    std::size_t start = cut == std::string_view::npos ? 0 : cut + 1;
    return std::string(snakeName.substr(0, start)) + PluralWord(snakeName.substr(start));
}

// The order matters: Pluralize looks for underscores and lower-case endings, which exist only
// after ToColumnName has run.
std::string ToTableName(std::string_view recordName) { return Pluralize(ToColumnName(recordName)); }

}  // namespace keelkit::sqlite
