// createproxydetailsfile, updateproxydetails and installationmode.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "keelkit/json/json.h"
#include "keelkit/platform/files.h"
#include "keelkit/strings/strings.h"
#include "tovrel/handlers/handlers.h"
#include "tovrel/util/log.h"
#include "tovrel/util/util.h"

namespace tovrel::handlers {

namespace {

using keelkit::Error;
using keelkit::Result;

// Writes proxy credentials into a JSON settings file and changes single keys of the agent's core
// file. For the first, getProxySettings splits and seals the details text, EncodeVelmoraConfig
// turns the record into JSON, and the result is written atomically. The two core file commands
// share one path: ReadCoreFile loads and checks the whole object, EncodeCoreFile writes it out
// again with one key set, and the file is replaced. Since the core file is rebuilt from what was
// read, a failed read or decode ends the command before anything is written.
constexpr mode_t kCredentialFileMode = 0600;

keelkit::json::Style FileStyle() {
    keelkit::json::Style style;
    style.indent = "\t";
    style.escapeHTML = true;
    style.finalNewline = false;
    return style;
}

// Empty fields are kept, so positions stay fixed: "a||b" gives "a", "" and "b", and an empty text
// gives one empty field. getProxySettings depends on this to find the port at index 2 even when
// fields before it are blank.
std::vector<std::string> Split(std::string_view text, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find(sep, start);
        out.emplace_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return out;
}

// A decimal whole number with an optional sign, as a 64-bit value.
Result<std::int64_t> ParsePort(std::string_view text) {
    std::string_view digits = text;
    // from_chars accepts a minus sign but no plus sign, so one leading plus is cut off: "+8080" is
    // read as 8080. "+-5" keeps its plus and is refused, as it would otherwise pass as -5.
    if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
    std::int64_t value = 0;
    // Comparing `end` with the end of the text refuses trailing characters such as in "80a", and
    // `ec` also catches a number too large for 64 bits.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        (digits.front() == '-' && digits.size() == 1)) {
        return {0, keelkit::Errorf("the port %q is not a whole number", std::string(text))};
    }
    return {value, nullptr};
}

// The agent's core file as a general JSON object.
struct CoreFile {
    keelkit::json::Value object;
};

// Reads and decodes the core file; `logRead` and `logDecode` write the
// command's own failure lines.
Result<CoreFile> ReadCoreFile(const std::string& path,
                              const std::function<void(const Error&)>& logRead,
                              const std::function<void(const Error&)>& logDecode) {
    auto data = util::ReadSettingsFile(path);
    if (data.err) {
        logRead(data.err);
        return {{}, data.err};
    }
    CoreFile file;
    Error err = keelkit::json::Unmarshal(data.value, &file.object);
    // The whole file is rewritten from what was read: text after the first
    // value would be dropped without a word, so such a file is refused.
    if (!err && !nlohmann::json::accept(data.value)) {
        err = keelkit::exception::New("json: invalid character after top-level value");
    }
    // The encoder walks keys and values, so an array, a plain value or null at the top level is
    // refused here.
    if (!err && !file.object.is_object()) {
        err = keelkit::Errorf(
            "json: cannot unmarshal %s into a value of type map[string]interface {}",
            std::string(keelkit::json::Decoder::KindName(file.object)));
    }
    if (err) {
        logDecode(err);
        return {{}, err};
    }
    return {std::move(file), nullptr};
}

// The core file's text: top-level keys sorted; `recordKey`, when set, is
// written from `recordJSON` with the record's own key order.
Result<std::string> EncodeCoreFile(const keelkit::json::Value& object, std::string_view recordKey,
                                   std::string_view recordJSON) {
    // The map orders keys by their bytes and holds pointers into `object`, which therefore has to
    // outlive the encoding.
    std::map<std::string, const keelkit::json::Value*> sorted;
    for (auto it = object.begin(); it != object.end(); ++it) sorted[it.key()] = &it.value();
    keelkit::json::Encoder enc(FileStyle());
    enc.BeginObject();
    bool recordWritten = false;
    auto writeRecord = [&] {
        enc.Key(recordKey);
        enc.Raw(recordJSON);
        recordWritten = true;
    };
    for (const auto& [key, value] : sorted) {
        // The record goes in before the first key that is not smaller than its own. With the keys
        // "Agent" and "Zone", "ProxySetting" lands between them. If the file already has
        // "ProxySetting", the new record is written and the old value is skipped, so the key
        // appears once.
        if (!recordKey.empty() && !recordWritten && key >= recordKey) {
            writeRecord();
            if (key == recordKey) continue;
        }
        enc.Key(key);
        enc.Dom(*value);
    }
    // This covers the case where no key sorted at or after the record's key, an empty object
    // included.
    if (!recordKey.empty() && !recordWritten) writeRecord();
    enc.EndObject();
    if (enc.Failed()) return {{}, enc.Err()};
    enc.Finish();
    return {std::move(enc.Text()), nullptr};
}

}  // namespace

Result<model::VelmoraConfig> getProxySettings(std::string_view details) {
    auto fields = Split(details, '|');
    if (fields.size() < 5) {
        return {{},
                keelkit::Errorf("the proxy details hold %d fields where five "
                                "(Protocol|IP|Port|Username|Password) are needed",
                                fields.size())};
    }
    // The password keeps its blanks: they may be part of it.
    for (std::size_t i = 0; i < 4; ++i)
        fields[i] = std::string(keelkit::strings::TrimSpace(fields[i]));
    model::VelmoraConfig cfg;
    // A blank port is allowed and leaves the model's initial value in place; only a port with text
    // in it has to parse.
    if (!fields[2].empty()) {
        auto port = ParsePort(fields[2]);
        if (port.err) return {{}, port.err};
        cfg.ProxySetting.Port = port.value;
    }
    auto user = util::EncryptWithCommonKey(fields[3]);
    if (user.err) return {{}, user.err};
    auto password = util::EncryptWithCommonKey(fields[4]);
    // The plain password in this field is overwritten before the error check, so it is cleared
    // whether or not the sealing worked.
    std::fill(fields[4].begin(), fields[4].end(), '\0');
    if (password.err) return {{}, password.err};
    cfg.ProxySetting.IP = fields[1];
    cfg.ProxySetting.UserName = std::move(user.value);
    cfg.ProxySetting.Password = std::move(password.value);
    cfg.ProxySetting.Protocol = fields[0];
    return {std::move(cfg), nullptr};
}

Result<std::string> EncodeVelmoraConfig(const model::VelmoraConfig& cfg) {
    return keelkit::json::Encode(cfg, FileStyle());
}

int CreateVelmoraProxyCfgFile(const model::Config&, std::string_view details,
                              const std::string& path) {
    auto cfg = getProxySettings(details);
    if (cfg.err) {
        util::Logln("createproxydetailsfile: error translating proxy details string", cfg.err);
        return 1;
    }
    auto text = EncodeVelmoraConfig(cfg.value);
    if (text.err) {
        util::Logln("createproxydetailsfile: error marshaling proxyDetails", text.err);
        return 1;
    }
    Error err = keelkit::platform::WriteFileAtomic(path, text.value, kCredentialFileMode);
    // A file that existed keeps its mode, but sealed credentials are for its
    // owner only.
    struct stat st {};
    // Only a file with some group or other permission is changed, and only those bits go: 0644
    // becomes 0600, while 0600 needs no chmod. If the chmod fails the command answers 1, although
    // the new content is already written.
    if (!err && ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0 &&
        ::chmod(path.c_str(), st.st_mode & 07700) != 0) {
        err = keelkit::exception::NewSystemError("chmod", path, errno);
    }
    if (err) {
        util::Logln("createproxydetailsfile: error writing velmora-proxy.json", err);
        return 1;
    }
    util::LogLine("createproxydetailsfile: success");
    return 0;
}

int UpdateVelmoraProxyCfg(const model::Config&, const std::string& proxyFile,
                          const std::string& coreFile) {
    // Each outer lambda builds a logger for one path, so the proxy file and the core file share
    // the wording. The inner lambda keeps its own copy of the path and does not depend on the
    // argument's lifetime.
    auto logRead = [](const std::string& path) {
        return [path](const Error& err) {
            util::Logf("updateproxydetails: failed to read file: %s with error: %v", path, err);
        };
    };
    auto logDecode = [](const std::string& path) {
        return [path](const Error& err) {
            util::Logf("updateproxydetails: failed to unmarshal file: %s with error: %v", path,
                       err);
        };
    };
    auto proxyText = util::ReadSettingsFile(proxyFile);
    if (proxyText.err) {
        logRead(proxyFile)(proxyText.err);
        return 1;
    }
    model::VelmoraConfig proxy;
    if (auto err = keelkit::json::Unmarshal(proxyText.value, &proxy)) {
        logDecode(proxyFile)(err);
        return 1;
    }
    auto core = ReadCoreFile(coreFile, logRead(coreFile), logDecode(coreFile));
    if (core.err) return 1;
    // The record is encoded by itself and later inserted as raw text, because passing it through
    // the sorted map would lose the record's own key order.
    auto record = keelkit::json::Marshal(proxy.ProxySetting);
    Result<std::string> text =
        record.err ? Result<std::string>{{}, record.err}
                   : EncodeCoreFile(core.value.object, "ProxySetting", record.value);
    if (text.err) {
        util::Logln("updateproxydetails: error marshaling hostwarden_static_cfg.json", text.err);
        return 1;
    }
    if (auto err = keelkit::platform::WriteFileAtomic(coreFile, text.value, kCredentialFileMode)) {
        util::Logln("updateproxydetails: error writing hostwarden_static_cfg.json", err);
        return 1;
    }
    util::LogLine("updateproxydetails: success");
    return 0;
}

int UpdateAgentInstallationMode(std::string_view mode, const std::string& coreFile) {
    constexpr std::string_view kWord = "updateagentinstallationmode";
    // The callbacks capture by reference, which holds because ReadCoreFile calls them only before
    // it returns.
    auto core = ReadCoreFile(
        coreFile,
        [&](const Error& err) {
            util::Logf("%s : failed to read file: %s with error: %v", kWord, coreFile, err);
        },
        [&](const Error& err) {
            util::Logf("%s : failed to unmarshal file: %s with error: %v", kWord, coreFile, err);
        });
    if (core.err) return 1;
    // Marshal turns the word into a quoted JSON string with its escapes, as EncodeCoreFile inserts
    // the text unchanged: silent becomes "silent", quotes included.
    auto value = keelkit::json::Marshal(std::string(mode));
    Result<std::string> text =
        value.err ? Result<std::string>{{}, value.err}
                  : EncodeCoreFile(core.value.object, "AgentInstallationMode", value.value);
    if (text.err) {
        util::Logf("%s: failed to marshaling hostwarden_static_cfg.json %v", kWord, text.err);
        return 1;
    }
    if (auto err = keelkit::platform::WriteFileAtomic(coreFile, text.value, kCredentialFileMode)) {
        util::Logf("%s : failed to writing hostwarden_static_cfg.json %v", kWord, err);
        return 1;
    }
    util::Logf("%s : success", kWord);
    return 0;
}

}  // namespace tovrel::handlers
