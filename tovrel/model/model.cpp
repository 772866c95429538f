/*
 * Holds the JSON handling of the merge mode, the masked printing of a proxy and the lookups from
 * environment name to URLs. The lookups differ on an unknown name: TokenBaseURL and
 * ReachabilityURLsOf fall back to the PROD URLs, while LegacyURLsOf returns false. A new
 * environment therefore needs a branch in all three, or two of them will quietly use PROD.
 */
#include "tovrel/model/model.h"

namespace tovrel::model {

keelkit::Error MergeMode::UnmarshalJSON(const keelkit::json::Value& v) {
    // Null succeeds without touching `mode`, which is empty in a fresh Config.
    if (v.is_null()) return nullptr;
    // No type of this program implements the merge mode, so no file value can
    // become one; a value here is a damaged or foreign configuration.
    return keelkit::Errorf("cannot read a %s into Config.Mode of type model.IMergeMode",
                           std::string(keelkit::json::Decoder::KindName(v)));
}

// Writes null even when `mode` is set, so UnmarshalJSON accepts the output.
keelkit::Error MergeMode::MarshalJSON(std::string& out) const {
    out += "null";
    return nullptr;
}

void ProxySetting::Format(std::string& out, const keelkit::util::Verb& v) const {
    // The mask has a fixed length, so it does not reveal that of the value; an empty value stays
    // empty, which shows that none is set.
    const std::string user = UserName.empty() ? "" : "******";
    const std::string password = Password.empty() ? "" : "******";
    keelkit::util::FormatRecord(
        out, v, keelkit::util::Field("IP", IP), keelkit::util::Field("Port", Port),
        keelkit::util::Field("UserName", user), keelkit::util::Field("Password", password),
        keelkit::util::Field("Protocol", Protocol));
}

TokenBase TokenBaseURL(const Config& cfg, std::string_view env) {
    if (env == "QA") return {cfg.QaURL, "CASE=QA"};
    if (env == "INT") return {cfg.IntURL, "CASE=INT"};
    if (env == "PROD") return {cfg.ProdURL, "CASE=PROD"};
    if (env == "SANDBOX") return {cfg.SandboxURL, "CASE=SANDBOX"};
    if (env == "SANDBOXDEV") return {cfg.SandboxDevURL, "CASE=SANDBOXDEV"};
    // Same URL as for "PROD", but the differing case text lets the log tell a fallback from a real
    // match.
    return {cfg.ProdURL, "CASE=default, using ProdURL"};
}

ReachabilityURLs ReachabilityURLsOf(const Config& cfg, std::string_view env) {
    if (env == "QA") return {cfg.QaURL, cfg.PrimaryWebPostURL_QA, cfg.SecondaryWebPostURL_QA};
    if (env == "INT") return {cfg.IntURL, cfg.PrimaryWebPostURL_INT, cfg.SecondaryWebPostURL_INT};
    if (env == "SANDBOX") {
        return {cfg.SandboxURL, cfg.PrimaryWebPostURL_SANDBOX, cfg.SecondaryWebPostURL_SANDBOX};
    }
    if (env == "SANDBOXDEV") {
        return {cfg.SandboxDevURL, cfg.PrimaryWebPostURL_SANDBOXDEV,
                cfg.SecondaryWebPostURL_SANDBOXDEV};
    }
    // "PROD" has no branch of its own and shares this return with unknown names.
    return {cfg.ProdURL, cfg.PrimaryWebPostURL_PROD, cfg.SecondaryWebPostURL_PROD};
}

bool LegacyURLsOf(const Config& cfg, std::string_view env, LegacyURLs& out) {
    if (env == "QA") {
        out = {cfg.PrimaryWebPostURL_QA, cfg.SecondaryWebPostURL_QA, cfg.UpdateURL_QA};
    } else if (env == "INT") {
        out = {cfg.PrimaryWebPostURL_INT, cfg.SecondaryWebPostURL_INT, cfg.UpdateURL_INT};
    } else if (env == "PROD") {
        out = {cfg.PrimaryWebPostURL_PROD, cfg.SecondaryWebPostURL_PROD, cfg.UpdateURL_PROD};
    } else if (env == "SANDBOX") {
        out = {cfg.PrimaryWebPostURL_SANDBOX, cfg.SecondaryWebPostURL_SANDBOX,
               cfg.UpdateURL_SANDBOX};
    } else if (env == "SANDBOXDEV") {
        out = {cfg.PrimaryWebPostURL_SANDBOXDEV, cfg.SecondaryWebPostURL_SANDBOXDEV,
               cfg.UpdateURL_SANDBOXDEV};
    } else {
        // `out` is not written on this path, so callers must check the result before using it.
        return false;
    }
    return true;
}

}  // namespace tovrel::model
