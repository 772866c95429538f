// The legacy agent's settings: the proxy settings and the member and site ids
// that a Mac which carried the legacy agent still holds, and the rewrite of
// the site id when the cloud moves the endpoint to another site.
//
// Files (below the root prefix):
//   "/opt/local/share/halvern_mac/config/settings.plist"  property list (XML or
//       binary) of the legacy Mac agent; read only. Its proxy credentials are
//       enciphered twice with veilcrypt.
//   "/opt/Velmora/tmptools/kestrix.xml" and its ".backup": one element
//       <macagentinfo><![CDATA[...]]></macagentinfo> whose text is the
//       veilcrypt cipher text of an XML settings document; inside it the
//       proxy credentials are enciphered once more.
//
// Result maps use the keys "memberid", "siteid" (kestrix.xml only),
// "ProxyIP", "ProxyPort" (decimal text), "ProxyUserName", "ProxyPassword"
// (plain) and "Protocol" (settings.plist only).
//
// Deciphered values (credentials, the settings document, the site id) never
// reach a log line or an error text. Every file read is bounded; content that
// does not parse fails with the error texts below, never a crash. veilcrypt
// is always run from an argument list (keelkit/veilcrypt).
//
// The files and veilcrypt are reached through a LegacyHost, which the
// composition root fills (fuzz targets and tests put their own); an empty
// member fails the read or the rewrite that needs it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "keelkit/exception/error.h"

namespace hostwarden::utility {

inline constexpr const char* kLegacySettingsPlistPath =
    "/opt/local/share/halvern_mac/config/settings.plist";
inline constexpr const char* kKestrixXMLPath = "/opt/Velmora/tmptools/kestrix.xml";
inline constexpr const char* kKestrixXMLBackupPath = "/opt/Velmora/tmptools/kestrix.xml.backup";
// Error code of the lines about a settings.plist that is not as expected.
inline constexpr const char* kErrFailedToProcess = "ErrFailedToProcess";
// Largest legacy settings file read.
inline constexpr std::size_t kMaxLegacyFileBytes = 4u << 20;

using TarnelValues = std::map<std::string, std::string>;

// The deciphered settings document of kestrix.xml.
struct DecryptedKestrixXML {
    std::string CharData;
    struct {
        std::string CharData, Memberid, Siteid;
    } Controllerinfo;
    struct {
        std::string CharData, Downloadsite;
    } Drevoupdates;
    struct {
        std::string CharData, Proxyip, Proxyport, Proxyusername, Proxypassword;
    } Proxysettings;
};

// Reads a settings document (root element "macagentinfo").
keelkit::Result<DecryptedKestrixXML> ParseDecryptedKestrixXML(const std::string& text);
// Writes a settings document: a tab per level, every element present,
// character data escaped (no CDATA); non-blank character data directly
// inside an element comes before its children.
std::string WriteDecryptedKestrixXML(const DecryptedKestrixXML& doc);
// The cipher text carried by kestrix.xml's content (wrapped in <xml>...</xml>
// to be read): the text of "macagentinfo".
keelkit::Result<std::string> ParseEncryptedKestrixXML(const std::string& fileContent);

// What the readers and the rewrite need of the world outside this package.
struct LegacyHost {
    // veilcrypt (option "-encrypt" or "-decrypt", text) -> text
    // (keelkit::veilcrypt::Veilcrypt).
    std::function<keelkit::Result<std::string>(const std::string& option, const std::string& text)>
        Veilcrypt;
    // Reads a whole file (ReadLegacyFile).
    std::function<keelkit::Result<std::string>(const std::string& path)> ReadFile;
};

// Reads a whole file of at most kMaxLegacyFileBytes.
keelkit::Result<std::string> ReadLegacyFile(const std::string& path);

// The proxy values of settings.plist, falling back to kestrix.xml when they
// cannot be had (an ERROR and an INFO line). `path` is not used: the fixed
// path is read.
keelkit::Result<TarnelValues> GetTarnelValues(const LegacyHost& host, const std::string& path,
                                              const std::string& txn);

// The proxy values of settings.plist. A read or decode failure, or a
// credential that does not decipher twice, is an error (with an empty map).
// No "proxysettings" dictionary: an empty map and no error. A value of the
// wrong type (a port that is not a non-negative integer, a text that is not a
// string): an ERROR line with the call stack, an empty map and no error.
keelkit::Result<TarnelValues> GetTarnelValuesFromLegacySettingPlist(const LegacyHost& host,
                                                                    const std::string& path,
                                                                    const std::string& txn);

// The site, member and proxy values of kestrix.xml (the argument is not used).
// Errors: "Error reading kestrix.xml %+v", "Failed to unmarshal kestrix.xml.
// Error: %+v", "Failed to decrypt content of macagentinfo tag from
// kestrix.xml", "Failed to unmarshal decrypted kestrix xml. Error: %+v",
// "Failed to decrypt decryptedKestrixXML.Proxysettings.Proxyusername from
// kestrix.xml" (and ...Proxypassword...), each with the map built so far.
keelkit::Result<TarnelValues> GetTarnelValuesFromLegacyKestrixXML(const LegacyHost& host,
                                                                  const std::string& path);

// A settings.plist credential deciphered twice in a row.
keelkit::Result<std::string> decryptSettingsPlist(const LegacyHost& host, const std::string& text);

// The new site id of a "MoveAgent" message: its JSON key "taskInput" is
// Base64 of a JSON object whose "dest_site_id" is the id ("" when missing).
// Errors: "error unmarshal mailbox msg , err : %v", "error decoding task input
// , err : %v", "error unmarshal mailbox task input , err : %v".
keelkit::Result<std::string> GetSiteIDFromMoveAgentMailbox(const std::string& message);

// "ErrEmptySiteID": a site move without a site id writes nothing.
inline constexpr const char* kErrEmptySiteID = "ErrEmptySiteID";

// Writes the site id into kestrix.xml and then, whatever happened, into its
// backup. An error when either rewrite failed: the first rewrite's error text
// (empty when it worked), a line feed and the second's.
keelkit::Error UpdateLegacyConfigSiteID(const LegacyHost& host, const std::string& siteID);

// Rewrites the site id in one legacy settings file, everything else kept
// (credentials still enciphered). The file is replaced atomically and only
// after the encipherment worked. Errors: "XML file not found %+v", the read
// errors above, "Failed to marshal decrypted kestrix xml. Error: %+v", "Error
// encrypting kestrix.xml content. Error: %+v", "Error creating %s , err : %v".
keelkit::Error UpdateINIFile(const LegacyHost& host, const std::string& path,
                             const std::string& siteID);

// Enciphers a settings document and wraps it for the file.
keelkit::Result<std::string> getEncryptedKestrixXML(const LegacyHost& host,
                                                    const std::string& document);

}  // namespace hostwarden::utility
