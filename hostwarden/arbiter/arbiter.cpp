/*
 * Stores the endpoint's identity as an XML property list and reads the public id back. Writing
 * checks the three strings, builds the whole document in memory and then replaces the file in one
 * step. Reading loads a bounded amount, parses it and picks one string by its key, treating
 * unusable content as an empty id.
 */
#include "hostwarden/arbiter/arbiter.h"

#include <plist/plist.h>

#include <cstdlib>

#include "keelkit/platform/files.h"
#include "keelkit/platform/root.h"
#include "keelkit/plist/plist.h"
#include "keelkit/utils/text.h"

namespace hostwarden::arbiter {
namespace {

keelkit::Error WriteIdentity(const std::string&, const std::string& endpointID,
                             const std::string& privateEndpointID) {
    // Encoding is complete before the file is touched, so a refused value cannot damage the
    // identity already stored.
    auto encoded = EncodeAgentDetails({cfgArbiterVersion, endpointID, privateEndpointID});
    if (encoded.err) return encoded.err;
    return keelkit::platform::WriteFileAtomic(IdentityFilePath(), encoded.value, 0644);
}

// A missing key and a value of another type both give "": an integer 5 under "endpointid" reads as
// no id. The node still belongs to the dictionary, so it is not freed here.
std::string StringOf(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return {};
    std::string out;  // by length: the library's getter ends the process on a NUL inside
    keelkit::plist::StringValue(node, out);
    return out;
}

keelkit::Result<std::string> ReadIdentity() {
    auto data = keelkit::platform::ReadFile(IdentityFilePath(), kMaxIdentityFileBytes);
    if (data.err) return {{}, data.err};
    auto parsed = keelkit::plist::ParsePlist(data.value);
    // Checked before the key lookup, which needs a dictionary; an array at the top level ends here
    // with an empty id and no error.
    if (parsed.err || plist_get_node_type(parsed.value.get()) != PLIST_DICT) return {{}, {}};
    return {StringOf(parsed.value.get(), "endpointid"), {}};
}

}  // namespace

keelkit::Result<std::string> EncodeAgentDetails(const AgentDetails& d) {
    // Escaping cannot help with characters that XML forbids altogether, so they are refused before
    // any output is built.
    for (const std::string* text : {&d.ArbiterVersion, &d.EndpointID, &d.PrivateEndpointID}) {
        if (!keelkit::utils::IsXMLCharData(*text)) {
            return {
                {},
                keelkit::Errorf("identity value holds characters a property list cannot carry")};
        }
    }
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><dict>";
    // Keys are written as they are because they are fixed literals; values are escaped, so an
    // ampersand in an id does not break the document.
    auto entry = [&](const char* key, const std::string& value) {
        out += "<key>";
        out += key;
        out += "</key><string>";
        out += keelkit::utils::EscapeXMLText(value);
        out += "</string>";
    };
    entry("arbiterversion", d.ArbiterVersion);
    entry("endpointid", d.EndpointID);
    entry("pivateendpointid", d.PrivateEndpointID);
    out += "</dict></plist>";
    return {std::move(out), {}};
}

std::string IdentityFilePath() { return keelkit::platform::Path(cfgFilePath); }

keelkit::Error WriteAgentPublicID(const std::string& version, const std::string& endpointID,
                                  const std::string& privateEndpointID) {
    return WriteIdentity(version, endpointID, privateEndpointID);
}

keelkit::Result<std::string> ReadAgentPublicID() { return ReadIdentity(); }

}  // namespace hostwarden::arbiter
