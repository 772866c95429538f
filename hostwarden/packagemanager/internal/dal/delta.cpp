// Version order, the component delta and the manifest reader.
#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "hostwarden/model/installer.h"
#include "hostwarden/packagemanager/internal/dal/dal.h"
#include "keelkit/platform/files.h"
#include "keelkit/utils/text.h"

namespace hostwarden::dal {
namespace {

// Unicode letter classes come from the C library's UTF-8 locale; without one
// only ASCII letters are known.
locale_t UnicodeLocale() {
    // A static local is initialised once even when threads race, so the locale is opened on first
    // use and kept for the life of the process. A null result is cached too, and the names are not
    // tried again.
    static locale_t loc = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (l == static_cast<locale_t>(nullptr))
            l = ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

bool IsLetter(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    // U+FFFD is the Unicode replacement character, so it is ruled out before the locale is asked.
    if (cp == 0xFFFD) return false;
    locale_t loc = UnicodeLocale();
    return loc != static_cast<locale_t>(nullptr) && ::iswalpha_l(static_cast<wint_t>(cp), loc) != 0;
}

// Going through upper case first joins letters that share a capital: final sigma ς and plain σ
// both become Σ and then σ. With no locale, a non-ASCII character comes back unchanged and matches
// only itself.
char32_t Fold(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    locale_t loc = UnicodeLocale();
    if (loc == static_cast<locale_t>(nullptr)) return cp;
    return static_cast<char32_t>(::towlower_l(::towupper_l(static_cast<wint_t>(cp), loc), loc));
}

std::string FoldText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // DecodeRune advances i, which is why the loop header has no increment.
    for (std::size_t i = 0; i < s.size();)
        keelkit::utils::AppendRune(out, Fold(keelkit::utils::DecodeRune(s, i)));
    return out;
}

// Compares rune by rune without building folded copies. Both indexes must reach their ends
// together, so "foo" and "foobar" differ although the loop finds no mismatch.
bool EqualFold(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (Fold(keelkit::utils::DecodeRune(a, i)) != Fold(keelkit::utils::DecodeRune(b, j)))
            return false;
    }
    return i == a.size() && j == b.size();
}

std::string OperationOf(const Package& p) {
    return p.Operation.empty() ? std::string(model::kOperationInstall) : p.Operation;
}

// The first local entry whose name matches, ignoring case, decides. The unknown-name test must
// stay ahead of force: an uninstall of something not present locally is dropped even when forced.
bool IsDeltaPackage(const Package& fresh, const std::vector<Package>& local, bool force) {
    const std::string op = OperationOf(fresh);
    auto same = std::find_if(local.begin(), local.end(),
                             [&](const Package& l) { return EqualFold(l.Name, fresh.Name); });
    if (same == local.end())
        return op == model::kOperationInstall || op == model::kOperationReinstall;
    if (force) return true;
    const std::string localOp = OperationOf(*same);
    if (localOp == model::kOperationUninstall && op == model::kOperationUninstall) return false;
    // Versions are compared as text for inequality, not by order, so going from 2 to 1 counts as a
    // change too.
    if (localOp == model::kOperationInstall && op == model::kOperationInstall)
        return fresh.Version != same->Version;
    return true;
}

}  // namespace

// Builds a key that sorts numerically under plain string comparison by putting a length byte
// before each run of digits. "2.10" gives 01 32 2E 02 31 30 and "2.9" gives 01 32 2E 01 39, so 02
// against 01 decides before the digits are reached. A letter anywhere, or a run too long for one
// length byte, gives the empty key.
std::string SimplifyVersion(std::string_view version) {
    for (std::size_t i = 0; i < version.size();) {
        if (IsLetter(keelkit::utils::DecodeRune(version, i))) return {};
    }
    std::string out;
    out.reserve(version.size() + 4);
    std::size_t lengthAt = std::string::npos;  // the current run's length byte
    for (char c : version) {
        if (c < '0' || c > '9') {
            out += c;
            lengthAt = std::string::npos;
            continue;
        }
        if (lengthAt == std::string::npos) {
            lengthAt = out.size();
            out += '\0';
        }
        // The reference points into out, so the count has to be raised before the append below,
        // which may move the buffer.
        unsigned char& length = reinterpret_cast<unsigned char&>(out[lengthAt]);
        // For "007" the first 0 is overwritten by the second and then by 7, leaving 01 37; the
        // count stays 1 because nothing is appended.
        if (length == 1 && out.back() == '0') {
            out.back() = c;  // leading zeros are dropped; a run of zeros keeps one
            continue;
        }
        if (length == 255) return {};
        ++length;
        out += c;
    }
    return out;
}

// std::string compares bytes as unsigned, so length bytes above 127 still sort last. Equal
// versions pass. The empty key sorts first, so a new version with a letter loses to a local one
// without, while a local version with a letter passes against everything.
bool IsAutoUpdateable(std::string_view localVersion, std::string_view newVersion) {
    return SimplifyVersion(localVersion) <= SimplifyVersion(newVersion);
}

std::vector<Package> FindDeltaComponents(const std::vector<Package>& local,
                                         const std::vector<Package>& fresh, bool force) {
    std::vector<Package> delta;
    // Taken by copy so that the default operation can be filled in without touching the caller's
    // list; the result carries the filled-in value.
    for (Package n : fresh) {
        if (n.Operation.empty()) n.Operation = model::kOperationInstall;
        if (IsDeltaPackage(n, local, force)) delta.push_back(std::move(n));
    }
    return delta;
}

bool IsHostwardenConfig(std::string_view fileName) {
    while (!fileName.empty() && fileName.front() == '/') fileName.remove_prefix(1);
    // substr stops at the end of a shorter name, so an empty name or one made only of slashes
    // gives false.
    return fileName.substr(0, 6) == "config";
}

// Only the Deltas of the two profiles are compared, in their JSON form. If either cannot be
// marshalled, a warning is logged and the answer is "no change".
bool IsProfileConfigChange(const Profile& applied, const Profile& fresh,
                           const std::function<std::string(std::string_view)>& sortRunes,
                           keelkit::logger::Log& log, const std::string& transactionID) {
    auto a = keelkit::json::Marshal(applied.Deltas);
    if (a.err) {
        log.Warn(transactionID, "Error while converting to Json for installed profile %+v",
                 model::RecordText(applied));
        return false;
    }
    auto n = keelkit::json::Marshal(fresh.Deltas);
    if (n.err) {
        log.Warn(transactionID, "Error while converting to Json for new profile %+v",
                 model::RecordText(fresh));
        return false;
    }
    // The cloud compares the multiset of characters, blind to order and case
    // (so two different configurations made of the same characters count as
    // equal): kept so that both sides agree on what "changed" means. Case is
    // folded before sorting, so that texts differing only in case compare equal.
    if (sortRunes(FoldText(a.value)) == sortRunes(FoldText(n.value))) return false;
    log.Info(transactionID, "Found mismatch in config for profile: %s. Applying same again.",
             fresh.Tag);
    return true;
}

namespace {

// Reads a manifest of either version through `read` (a file or a text).
template <class Read>
keelkit::Result<ManifestContent> ReadManifest(bool version2, Read&& read) {
    // The target carries the address of the chosen struct, so one callable serves both formats. A
    // read error returns empty content, and PackagesByName and Profiles stay empty for version 1.
    ManifestContent out;
    if (!version2) {
        GlobalManifest m;
        if (auto err = read(keelkit::json::Target(&m))) return {{}, err};
        out.Version = std::move(m.Version);
        out.Packages = std::move(m.Packages);
        return {std::move(out), nullptr};
    }
    keelschema::qemba::EndpointManifest m;
    if (auto err = read(keelkit::json::Target(&m))) return {{}, err};
    out.Version = std::move(m.Version);
    // The flat list is copied out before the map is moved into PackagesByName below; the other way
    // round it would come out empty.
    for (const auto& [name, p] : m.Packages) out.Packages.push_back(p);
    out.PackagesByName = std::move(m.Packages);
    out.Profiles = std::move(m.Profiles);
    return {std::move(out), nullptr};
}

}  // namespace

keelkit::Result<ManifestContent> ParseManifest(std::string_view text, bool version2) {
    return ReadManifest(version2,
                        [&](keelkit::json::Target t) { return keelkit::json::Unmarshal(text, t); });
}

keelkit::Result<ManifestContent> GetManifestVersionAndPkgs(
    const keelkit::json::DeserializerJSON& reader, const std::string& path, bool version2) {
    return ReadManifest(version2,
                        [&](keelkit::json::Target t) { return reader.ReadFile(t, path); });
}

}  // namespace hostwarden::dal
