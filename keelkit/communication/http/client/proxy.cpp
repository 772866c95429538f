// Proxy choice: the configured proxy, or the one the process environment names.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "keelkit/communication/http/client/client.h"
#include "keelkit/strings/strings.h"

namespace keelkit::client {

namespace {

std::string EnvAny(const char* upper, const char* lower) {
    const char* v = std::getenv(upper);
    if (v != nullptr && *v != '\0') return v;
    v = std::getenv(lower);
    if (v != nullptr && *v != '\0') return v;
    return {};
}

bool IsSupportedProxyScheme(const std::string& scheme) {
    return scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h";
}

// A proxy value for texts: a password in it masked, with or without a scheme
// ("user:pw@host:3128" too).
std::string ShownProxy(const std::string& value) {
    if (value.find("://") != std::string::npos) return http::RedactURL(value);
    const std::string scheme = "http://";
    return http::RedactURL(scheme + value).substr(scheme.size());
}

// An environment proxy value: "host:port" means http://host:port.
ProxyChoice ParseEnvProxy(const std::string& value) {
    ProxyChoice c;
    std::string url = value;
    auto parts = http::ParseURL(url);
    if (parts.err || !IsSupportedProxyScheme(parts.value.Scheme)) {
        url = "http://" + value;
        parts = http::ParseURL(url);
    }
    if (parts.err || !IsSupportedProxyScheme(parts.value.Scheme)) {
        c.Err = Errorf("invalid proxy address %q", ShownProxy(value));
        return c;
    }
    c.URL = url;
    return c;
}

struct Addr {
    int family = 0;
    unsigned char bytes[16] = {};
};

bool ParseIP(std::string_view text, Addr& out) {
    std::string s(text);
    if (inet_pton(AF_INET, s.c_str(), out.bytes) == 1) {
        out.family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, s.c_str(), out.bytes) == 1) {
        out.family = AF_INET6;
        return true;
    }
    return false;
}

bool InCIDR(const Addr& ip, std::string_view cidr) {
    auto slash = cidr.find('/');
    if (slash == std::string_view::npos) return false;
    Addr net;
    if (!ParseIP(cidr.substr(0, slash), net) || net.family != ip.family) return false;
    std::string bitsText(cidr.substr(slash + 1));
    char* end = nullptr;
    long bits = std::strtol(bitsText.c_str(), &end, 10);
    int maxBits = ip.family == AF_INET ? 32 : 128;
    if (bitsText.empty() || *end != '\0' || bits < 0 || bits > maxBits) return false;
    for (long i = 0; i < bits; ++i) {
        int byte = static_cast<int>(i / 8);
        int mask = 0x80 >> (i % 8);
        if ((ip.bytes[byte] & mask) != (net.bytes[byte] & mask)) return false;
    }
    return true;
}

}  // namespace

bool NoProxyMatches(std::string_view noProxy, std::string_view hostIn, int port) {
    std::string host = strings::ToLower(hostIn);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    Addr hostIP;
    bool hostIsIP = ParseIP(host, hostIP);
    std::string list(noProxy);
    std::size_t pos = 0;
    while (pos <= list.size()) {
        auto comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        std::string entry =
            strings::ToLower(strings::TrimSpace(std::string_view(list).substr(pos, comma - pos)));
        pos = comma + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (entry.find('/') != std::string::npos) {
            if (hostIsIP && InCIDR(hostIP, entry)) return true;
            continue;
        }
        Addr entryIP;
        if (ParseIP(entry, entryIP)) {
            if (hostIsIP && entryIP.family == hostIP.family &&
                std::memcmp(entryIP.bytes, hostIP.bytes, 16) == 0) {
                return true;
            }
            continue;
        }
        // host[:port] or [v6]:port
        std::string entryHost = entry;
        int entryPort = 0;
        if (!entry.empty() && entry.front() == '[') {
            auto close = entry.find(']');
            if (close == std::string::npos) continue;
            entryHost = entry.substr(1, close - 1);
            if (close + 1 < entry.size() && entry[close + 1] == ':') {
                entryPort = std::atoi(entry.c_str() + close + 2);
            }
        } else {
            auto colon = entry.rfind(':');
            if (colon != std::string::npos && entry.find(':') == colon) {
                entryHost = entry.substr(0, colon);
                entryPort = std::atoi(entry.c_str() + colon + 1);
            }
        }
        if (entryPort != 0 && entryPort != port) continue;
        if (ParseIP(entryHost, entryIP)) {
            if (hostIsIP && entryIP.family == hostIP.family &&
                std::memcmp(entryIP.bytes, hostIP.bytes, 16) == 0) {
                return true;
            }
            continue;
        }
        if (entryHost.rfind("*.", 0) == 0) entryHost = entryHost.substr(1);
        if (!entryHost.empty() && entryHost.front() == '.') {
            // sub-domains only
            if (host.size() > entryHost.size() &&
                host.compare(host.size() - entryHost.size(), entryHost.size(), entryHost) == 0) {
                return true;
            }
            continue;
        }
        if (host == entryHost) return true;
        if (host.size() > entryHost.size() + 1 &&
            host.compare(host.size() - entryHost.size(), entryHost.size(), entryHost) == 0 &&
            host[host.size() - entryHost.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

ProxySelector ProxySelector::Direct() { return ProxySelector(); }

ProxySelector ProxySelector::Environment() {
    ProxySelector s;
    s.kind_ = Kind::Environment;
    s.httpProxy_ = EnvAny("HTTP_PROXY", "http_proxy");
    s.httpsProxy_ = EnvAny("HTTPS_PROXY", "https_proxy");
    s.noProxy_ = EnvAny("NO_PROXY", "no_proxy");
    return s;
}

ProxySelector ProxySelector::Fixed(std::string url, std::string userName, std::string password) {
    ProxySelector s;
    s.kind_ = Kind::Fixed;
    s.fixedURL_ = std::move(url);
    s.user_ = std::move(userName);
    s.password_ = std::move(password);
    return s;
}

ProxyChoice ProxySelector::For(const http::URLParts& target) const {
    ProxyChoice c;
    switch (kind_) {
        case Kind::Direct:
            return c;
        case Kind::Fixed: {
            auto parts = http::ParseURL(fixedURL_);
            if (parts.err || !IsSupportedProxyScheme(parts.value.Scheme)) {
                c.Err = Errorf("proxyconnect tcp: unsupported proxy address %q",
                               http::RedactURL(fixedURL_));
                return c;
            }
            c.URL = fixedURL_;
            c.HasCredentials = true;
            c.UserName = user_;
            c.Password = password_;
            return c;
        }
        case Kind::Environment: {
            const std::string& value = target.Scheme == "https"  ? httpsProxy_
                                       : target.Scheme == "http" ? httpProxy_
                                                                 : std::string();
            if (value.empty()) return c;
            if (NoProxyMatches(noProxy_, target.Host, target.Port)) return c;
            return ParseEnvProxy(value);
        }
    }
    return c;
}

ProxySelector ChooseProxy(const ClientConfig& config) {
    if (config.UseIEProxy) return ProxySelector::Environment();
    const auto& p = config.ProxySetting;
    if (p.IP.empty()) return ProxySelector::Environment();
    std::string url = p.Protocol + "://" + p.IP + ":" + std::to_string(p.Port);
    bool validScheme = !p.Protocol.empty() &&
                       std::isalpha(static_cast<unsigned char>(p.Protocol[0])) &&
                       std::all_of(p.Protocol.begin(), p.Protocol.end(), [](unsigned char ch) {
                           return std::isalnum(ch) || ch == '+' || ch == '-' || ch == '.';
                       });
    if (!validScheme || http::ParseURL(url).err) return ProxySelector::Environment();
    return ProxySelector::Fixed(url, p.UserName, p.Password);
}

}  // namespace keelkit::client
