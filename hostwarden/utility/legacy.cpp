/*
 * Reads proxy settings and ids out of two legacy configuration files and rewrites the site id in
 * one of them. A lookup tries settings.plist first and turns to kestrix.xml only on an error; an
 * empty map without an error ends the search. kestrix.xml is peeled in layers: outer element,
 * cipher text, inner document, then two credentials. A rewrite goes back through the same layers
 * but leaves the credentials enciphered. Reading and ciphering go through the LegacyHost passed
 * in, while the existence check and the atomic write use the platform directly.
 */
#include "hostwarden/utility/legacy.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <pugixml.hpp>

#include "keelkit/encoding/base64/base64.h"
#include "keelkit/exception/exception.h"
#include "keelkit/json/json.h"
#include "keelkit/platform/files.h"
#include "keelkit/platform/root.h"
#include "keelkit/plist/plist.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelkit/utils/text.h"

namespace hostwarden::utility {
namespace {

namespace platform = keelkit::platform;
using keelkit::Errorf;

constexpr const char* kDecrypt = "-decrypt";
constexpr const char* kEncrypt = "-encrypt";

keelkit::Result<std::string> Veilcrypt(const LegacyHost& host, const std::string& option,
                                       const std::string& text) {
    // Calling an empty std::function throws std::bad_function_call, so a host without this member
    // is turned into an ordinary error here. Both directions, enciphering and deciphering, pass
    // through this check.
    if (!host.Veilcrypt) return {{}, Errorf("no veilcrypt in this build")};
    return host.Veilcrypt(option, text);
}

// ---------------------------------------------------------------- XML

// The character data directly inside an element (text and CDATA children).
std::string DirectText(const pugi::xml_node& node) {
    std::string out;
    // Text of nested elements is left out, and the pieces around them are joined:
    // <a>x<b>y</b>z</a> gives "xz" for a. pugixml's own child_value() stops at the first text
    // child and would lose the "z".
    for (pugi::xml_node child : node.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            out += child.value();
        }
    }
    return out;
}

std::string ChildText(const pugi::xml_node& node, const char* name) {
    // A missing child is a null node without children in pugixml, so an absent element and an
    // empty one both read as "".
    return DirectText(node.child(name));
}

// An empty string counts as blank too. ValueText relies on it only harmlessly: its loop then adds
// nothing and the element stays empty.
bool IsBlank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// A value's text in the document. A value of blanks only is written as
// character references: character data that is nothing but white space
// reads back as indentation, that is as nothing.
std::string ValueText(const std::string& value) {
    if (!IsBlank(value)) return keelkit::utils::EscapeXMLText(value);
    std::string out;
    // Only space, tab, line feed and carriage return can get here, so the codes are small positive
    // numbers. A space followed by a tab becomes "&#32;&#9;".
    for (char c : value) out += "&#" + std::to_string(static_cast<int>(c)) + ";";
    return out;
}

// A document parse that never expands entities beyond XML's own five and
// keeps no DOCTYPE; the input is already bounded by the file read.
keelkit::Error LoadXML(pugi::xml_document& doc, const std::string& text) {
    // load_buffer parses a private copy, so the document stays valid after a temporary text is
    // gone, as the one ParseEncryptedKestrixXML passes in.
    pugi::xml_parse_result r =
        doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!r) return Errorf("%s at offset %d", r.description(), static_cast<long long>(r.offset));
    return {};
}

// ---------------------------------------------------------------- settings.plist

// By length: the library's own getter ends the process on a text holding a NUL.
std::string PlistString(plist_t node) {
    std::string out;
    keelkit::plist::StringValue(node, out);
    return out;
}

// The two ways of returning nothing differ for the caller. An error makes ReadWithFallback go on
// to kestrix.xml, while an empty map without an error is taken as the answer.
keelkit::Result<TarnelValues> ReadSettingsPlist(const LegacyHost& host, const std::string&,
                                                const std::string& txn) {
    if (!host.ReadFile) return {{}, Errorf("no file reader in this build")};
    auto data = host.ReadFile(platform::Path(kLegacySettingsPlistPath));
    if (data.err) return {{}, data.err};
    auto parsed = keelkit::plist::ParsePlist(data.value);
    if (parsed.err) return {{}, parsed.err};
    // The nodes used below are borrowed from this tree, so parsed has to outlive them and none of
    // them is freed here.
    plist_t root = parsed.value.get();
    if (plist_get_node_type(root) != PLIST_DICT) {
        return {{}, Errorf("settings.plist does not hold a dictionary")};
    }
    plist_t proxy = plist_dict_get_item(root, "proxysettings");
    // An absent entry and one that is no dictionary are treated alike, as a machine without proxy
    // settings.
    if (proxy == nullptr || plist_get_node_type(proxy) != PLIST_DICT) return {{}, {}};

    TarnelValues values;
    // Entries are looked up by name: asking the library for the keys of a
    // damaged list (a key holding a NUL) ends the process inside it.
    for (const char* name :
         {"proxyport", "proxyip", "proxyprotocol", "proxyusername", "proxypassword"}) {
        plist_t node = plist_dict_get_item(proxy, name);
        // A missing entry leaves its key out of the map, whereas ReadKestrixValues sets ProxyIP
        // and ProxyPort even when they are empty.
        if (node == nullptr) continue;
        // The std::string makes the comparisons below compare text; on the bare pointers == would
        // compare addresses.
        const std::string key = name;
        const plist_type type = plist_get_node_type(node);
        // Gives up the whole read, including what values already holds: a good proxyport followed
        // by an integer proxyip still yields an empty map. As no error is returned, kestrix.xml is
        // not consulted either.
        auto wrongType = [&]() -> keelkit::Result<TarnelValues> {
            // The value itself may be a credential: only its key is named.
            keelkit::logger::Get().Error(
                txn, kErrFailedToProcess,
                "settings.plist: proxysettings entry %s is not of the expected type\n%+v", key,
                keelkit::exception::Stack::Capture());
            return {{}, {}};
        };
        if (key == "proxyport") {
            if (type != PLIST_UINT) return wrongType();
            std::uint64_t port = 0;
            plist_get_uint_val(node, &port);
            // Negative integers arrive as their two's complement.
            if (port > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return wrongType();
            }
            values["ProxyPort"] = std::to_string(port);
            continue;
        }
        // This chain and the list in the loop must be kept in step: a name added only to the list
        // finds no mapping and is skipped by the check below.
        const char* mapped = key == "proxyip"         ? "ProxyIP"
                             : key == "proxyprotocol" ? "Protocol"
                             : key == "proxyusername" ? "ProxyUserName"
                             : key == "proxypassword" ? "ProxyPassword"
                                                      : nullptr;
        if (mapped == nullptr) continue;
        if (type != PLIST_STRING) return wrongType();
        std::string text = PlistString(node);
        // These two are the entries stored as cipher text; address and protocol are taken as they
        // stand. A credential that does not decipher fails the read with an error, which opens the
        // way to kestrix.xml.
        if (key == "proxyusername" || key == "proxypassword") {
            auto plain = decryptSettingsPlist(host, text);
            if (plain.err) return {{}, plain.err};
            text = std::move(plain.value);
        }
        values[mapped] = std::move(text);
    }
    return {std::move(values), {}};
}

// The second pass works on the output of the first. A value enciphered only once comes out plain
// after the first pass and is then handed to the tool as if it were cipher text, so the error
// arises in the second pass.
keelkit::Result<std::string> DecryptTwice(const LegacyHost& host, const std::string& text) {
    auto once = Veilcrypt(host, kDecrypt, text);
    if (once.err) return once;
    return Veilcrypt(host, kDecrypt, once.value);
}

keelkit::Result<TarnelValues> ReadWithFallback(const LegacyHost& host, const std::string& path,
                                               const std::string& txn) {
    auto fromPlist = GetTarnelValuesFromLegacySettingPlist(host, path, txn);
    // The test is on the error alone. An empty map without one is returned as it is.
    if (!fromPlist.err) return fromPlist;
    auto& log = keelkit::logger::Get();
    log.Error(txn, kErrFailedToProcess, "Failed to get Proxy data from settings.plist %+v",
              fromPlist.err);
    log.Info(txn, "Checking if proxy data is available in kestrix.xml.");
    // From here the outcome is that of kestrix.xml, error included; what went wrong with
    // settings.plist survives only in the log line above.
    return GetTarnelValuesFromLegacyKestrixXML(host, txn);
}

// ---------------------------------------------------------------- kestrix.xml

// The file's content read, unwrapped, deciphered and parsed; error texts as
// the read contract says.
keelkit::Result<DecryptedKestrixXML> ReadKestrix(const LegacyHost& host, const std::string& path) {
    // A host without a reader yields the same kind of result as a failing read, so both get the
    // prefix added below.
    auto content = host.ReadFile
                       ? host.ReadFile(path)
                       : keelkit::Result<std::string>{{}, Errorf("no file reader in this build")};
    if (content.err) return {{}, Errorf("Error reading kestrix.xml %+v", content.err)};
    auto cipher = ParseEncryptedKestrixXML(content.value);
    if (cipher.err) return {{}, Errorf("Failed to unmarshal kestrix.xml. Error: %+v", cipher.err)};
    // Each layer needs the output of the one before: the outer element yields the cipher text, and
    // that yields the document. The tool's own error is dropped from the text returned on failure,
    // so nothing it reported can show up there.
    auto document = Veilcrypt(host, kDecrypt, cipher.value);
    if (document.err)
        return {{}, Errorf("Failed to decrypt content of macagentinfo tag from kestrix.xml")};
    auto parsed = ParseDecryptedKestrixXML(document.value);
    if (parsed.err) {
        return {{}, Errorf("Failed to unmarshal decrypted kestrix xml. Error: %+v", parsed.err)};
    }
    // The credentials inside the document are still enciphered at this point. ReadKestrixValues
    // deciphers them, RewriteSiteID must not.
    return parsed;
}

keelkit::Result<TarnelValues> ReadKestrixValues(const LegacyHost& host, const std::string&) {
    auto doc = ReadKestrix(host, platform::Path(kKestrixXMLPath));
    if (doc.err) return {{}, doc.err};
    const DecryptedKestrixXML& d = doc.value;
    // These four keys are set even when the document lacks the elements, then with empty text.
    TarnelValues values{{"memberid", d.Controllerinfo.Memberid},
                        {"siteid", d.Controllerinfo.Siteid},
                        {"ProxyIP", d.Proxysettings.Proxyip},
                        {"ProxyPort", d.Proxysettings.Proxyport}};
    // An empty user name is neither sent to the tool nor entered in the map, so a missing key
    // means that none is set. The password is handled likewise.
    if (!d.Proxysettings.Proxyusername.empty()) {
        auto plain = Veilcrypt(host, kDecrypt, d.Proxysettings.Proxyusername);
        if (plain.err) {
            // Unlike the failures of ReadKestrix, this one carries the entries gathered so far.
            // When the password fails, the map already holds a deciphered user name.
            return {values, Errorf("Failed to decrypt decryptedKestrixXML.Proxysettings."
                                   "Proxyusername from kestrix.xml")};
        }
        values["ProxyUserName"] = plain.value;
    }
    if (!d.Proxysettings.Proxypassword.empty()) {
        auto plain = Veilcrypt(host, kDecrypt, d.Proxysettings.Proxypassword);
        if (plain.err) {
            return {values, Errorf("Failed to decrypt decryptedKestrixXML.Proxysettings."
                                   "Proxypassword from kestrix.xml")};
        }
        values["ProxyPassword"] = plain.value;
    }
    return {std::move(values), {}};
}

keelkit::Result<std::string> EncryptDocument(const LegacyHost& host, const std::string& document) {
    auto cipher = Veilcrypt(host, kEncrypt, document);
    if (cipher.err)
        return {{}, Errorf("Error encrypting kestrix.xml content. Error: %+v", cipher.err)};
    // "]]>" ends a CDATA section wherever it stands. With a cipher text such as "ab]]>cd" the
    // section would close after "ab", and the next read would get something else than was written.
    if (cipher.value.find("]]>") != std::string::npos) {
        return {{},
                Errorf("Error encrypting kestrix.xml content. Error: %+v",
                       Errorf("cipher text cannot stand in a CDATA section"))};
    }
    return {"<macagentinfo><![CDATA[" + cipher.value + "]]></macagentinfo>", {}};
}

keelkit::Error RewriteSiteID(const LegacyHost& host, const std::string& path,
                             const std::string& siteID) {
    // Checked ahead of the read so that a missing file gets its own error text. ENOENT is passed
    // in by hand, since the check leaves no error object to report.
    if (!platform::Exists(path)) {
        return Errorf("XML file not found %+v",
                      keelkit::exception::NewSystemError("stat", path, ENOENT));
    }
    // One field changes between read and write. Everything else goes back as parsed, the two
    // credentials as the same cipher text they came in.
    auto doc = ReadKestrix(host, path);
    if (doc.err) return doc.err;
    doc.value.Controllerinfo.Siteid = siteID;
    // Parsing, writing and enciphering all happen in memory, so a failure up to here leaves the
    // file on disk untouched.
    auto file = getEncryptedKestrixXML(host, WriteDecryptedKestrixXML(doc.value));
    if (file.err) return file.err;
    if (keelkit::Error err = platform::WriteFileAtomic(path, file.value, 0644)) {
        return Errorf("Error creating %s , err : %v", path, err);
    }
    return {};
}

keelkit::Error UpdateBothFiles(const LegacyHost& host, const std::string& siteID) {
    // Refused before either file is opened, so the tool is not run at all.
    if (siteID.empty()) return keelkit::exception::New(kErrEmptySiteID);
    // Both rewrites run before either result is looked at; returning early on the first error
    // would leave the backup with the old site id.
    keelkit::Error main = UpdateINIFile(host, platform::Path(kKestrixXMLPath), siteID);
    keelkit::Error backup = UpdateINIFile(host, platform::Path(kKestrixXMLBackupPath), siteID);
    if (!main && !backup) return {};
    // The rewrite that worked contributes an empty text, so a failed backup alone gives a text
    // that begins with a line feed.
    return Errorf("%s\n%s", main.Text(), backup.Text());
}

// ---------------------------------------------------------------- MoveAgent

struct MoveAgentMessage {
    std::string TaskInput;
    // Names the JSON key that keelkit::json fills the member from. TaskInput holds Base64 text,
    // which SiteIDOfMessage decodes before reading the inner object.
    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&MoveAgentMessage::TaskInput, "taskInput")};
    }
};

struct MoveAgentTaskInput {
    std::string DestSiteID;
    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&MoveAgentTaskInput::DestSiteID, "dest_site_id")};
    }
};

// Unwraps three layers in turn, the message's JSON, the Base64 of its task input and the JSON
// inside that, each with an error text of its own.
keelkit::Result<std::string> SiteIDOfMessage(const std::string& message) {
    MoveAgentMessage msg;
    if (keelkit::Error err = keelkit::json::ReadString(&msg, message)) {
        return {{}, Errorf("error unmarshal mailbox msg , err : %v", err)};
    }
    auto decoded = keelkit::base64::Decode(msg.TaskInput);
    if (decoded.err) return {{}, Errorf("error decoding task input , err : %v", decoded.err)};
    MoveAgentTaskInput input;
    if (keelkit::Error err = keelkit::json::ReadString(&input, decoded.value)) {
        return {{}, Errorf("error unmarshal mailbox task input , err : %v", err)};
    }
    // An object without "dest_site_id" leaves the member empty and is no error here;
    // UpdateBothFiles is what refuses an empty id.
    return {input.DestSiteID, {}};
}

}  // namespace

keelkit::Result<std::string> ParseEncryptedKestrixXML(const std::string& fileContent) {
    pugi::xml_document doc;
    // The added element gives the parser a single root whatever stands at the top level of the
    // file. Content without a "macagentinfo" element is no error: the empty text goes on to the
    // cipher tool.
    if (keelkit::Error err = LoadXML(doc, "<xml>" + fileContent + "</xml>")) return {{}, err};
    return {ChildText(doc.child("xml"), "macagentinfo"), {}};
}

keelkit::Result<DecryptedKestrixXML> ParseDecryptedKestrixXML(const std::string& text) {
    pugi::xml_document doc;
    if (keelkit::Error err = LoadXML(doc, text)) return {{}, err};
    pugi::xml_node root = doc.document_element();
    // The root's name is the one structural demand. Sections and values may be missing and then
    // read as empty, so <macagentinfo/> parses to a structure of empty texts.
    if (std::string(root.name()) != "macagentinfo") {
        return {{}, Errorf("expected element type <macagentinfo> but have <%s>", root.name())};
    }
    // Only what is copied into this structure can reach a rewritten file. An element that has to
    // survive a rewrite needs a member, a line here and a line in WriteDecryptedKestrixXML.
    DecryptedKestrixXML d;
    d.CharData = DirectText(root);
    pugi::xml_node controller = root.child("controllerinfo");
    d.Controllerinfo.CharData = DirectText(controller);
    d.Controllerinfo.Memberid = ChildText(controller, "memberid");
    d.Controllerinfo.Siteid = ChildText(controller, "siteid");
    pugi::xml_node updates = root.child("drevoupdates");
    d.Drevoupdates.CharData = DirectText(updates);
    d.Drevoupdates.Downloadsite = ChildText(updates, "downloadsite");
    pugi::xml_node proxy = root.child("proxysettings");
    d.Proxysettings.CharData = DirectText(proxy);
    d.Proxysettings.Proxyip = ChildText(proxy, "proxyip");
    d.Proxysettings.Proxyport = ChildText(proxy, "proxyport");
    d.Proxysettings.Proxyusername = ChildText(proxy, "proxyusername");
    d.Proxysettings.Proxypassword = ChildText(proxy, "proxypassword");
    return {std::move(d), {}};
}

std::string WriteDecryptedKestrixXML(const DecryptedKestrixXML& d) {
    std::string out;
    // Blank character data is the indentation of the document that was read;
    // writing it back would grow the file with every rewrite.
    auto open = [&](const char* name, const std::string& charData, int depth) {
        out.append(static_cast<std::size_t>(depth), '\t');
        out += "<";
        out += name;
        out += ">";
        if (!IsBlank(charData)) out += keelkit::utils::EscapeXMLText(charData);
        out += "\n";
    };
    auto close = [&](const char* name, int depth) {
        out.append(static_cast<std::size_t>(depth), '\t');
        out += "</";
        out += name;
        out += ">";
        // The root closes at depth 0 and gets no line feed, so the document ends with its last
        // ">".
        if (depth > 0) out += "\n";
    };
    // Opening tag, value and closing tag stay on one line, because a break or tab put around the
    // value would become part of it on the next read.
    auto leaf = [&](const char* name, const std::string& value) {
        out += "\t\t<";
        out += name;
        out += ">";
        out += ValueText(value);
        out += "</";
        out += name;
        out += ">\n";
    };
    // The calls below fix the order of the elements, and every open needs its close with the same
    // name and depth, as nothing checks the pairing.
    open("macagentinfo", d.CharData, 0);
    open("controllerinfo", d.Controllerinfo.CharData, 1);
    leaf("memberid", d.Controllerinfo.Memberid);
    leaf("siteid", d.Controllerinfo.Siteid);
    close("controllerinfo", 1);
    open("drevoupdates", d.Drevoupdates.CharData, 1);
    leaf("downloadsite", d.Drevoupdates.Downloadsite);
    close("drevoupdates", 1);
    open("proxysettings", d.Proxysettings.CharData, 1);
    leaf("proxyip", d.Proxysettings.Proxyip);
    leaf("proxyport", d.Proxysettings.Proxyport);
    leaf("proxyusername", d.Proxysettings.Proxyusername);
    leaf("proxypassword", d.Proxysettings.Proxypassword);
    close("proxysettings", 1);
    close("macagentinfo", 0);
    return out;
}

keelkit::Result<std::string> ReadLegacyFile(const std::string& path) {
    // The limit is 4 << 20, or 4194304 bytes. The path is used as given; the readers here put the
    // root prefix on before they call.
    return platform::ReadFile(path, kMaxLegacyFileBytes);
}
keelkit::Result<TarnelValues> GetTarnelValues(const LegacyHost& host, const std::string& path,
                                              const std::string& txn) {
    return ReadWithFallback(host, path, txn);
}
keelkit::Result<TarnelValues> GetTarnelValuesFromLegacySettingPlist(const LegacyHost& host,
                                                                    const std::string& path,
                                                                    const std::string& txn) {
    return ReadSettingsPlist(host, path, txn);
}
keelkit::Result<TarnelValues> GetTarnelValuesFromLegacyKestrixXML(const LegacyHost& host,
                                                                  const std::string& path) {
    return ReadKestrixValues(host, path);
}
keelkit::Result<std::string> decryptSettingsPlist(const LegacyHost& host, const std::string& text) {
    return DecryptTwice(host, text);
}
keelkit::Result<std::string> GetSiteIDFromMoveAgentMailbox(const std::string& message) {
    return SiteIDOfMessage(message);
}
keelkit::Error UpdateLegacyConfigSiteID(const LegacyHost& host, const std::string& siteID) {
    return UpdateBothFiles(host, siteID);
}
keelkit::Error UpdateINIFile(const LegacyHost& host, const std::string& path,
                             const std::string& siteID) {
    // The path must already be the real one on disk: UpdateBothFiles runs platform::Path over both
    // constants first, and no prefix is added further down.
    return RewriteSiteID(host, path, siteID);
}
keelkit::Result<std::string> getEncryptedKestrixXML(const LegacyHost& host,
                                                    const std::string& document) {
    return EncryptDocument(host, document);
}

}  // namespace hostwarden::utility
