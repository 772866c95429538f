// Settings of every HTTP client of the agent, as the client package takes
// them (keelkit/webClient names the same types for its callers).
//
// Every number is a whole number; 0 leaves the setting to the transport's
// default (no limit, no time-out, or the library's value). As JSON (the key
// "DownloadConfig" of the static configuration) each field is written under its
// own name.
#pragma once

#include <cstdint>
#include <string>

#include "keelkit/runtime/util/format.h"

namespace keelkit::client {

// The configured proxy. An empty IP means no configured proxy.
struct ProxySetting {
    std::string IP;
    int Port = 0;
    std::string UserName;
    std::string Password;
    std::string Protocol;  // scheme of the proxy URL, e.g. "http"

    bool operator==(const ProxySetting&) const = default;

    // %v: {IP Port ****** ****** Protocol}; the credentials are never shown.
    void Format(std::string& out, const util::Verb& v) const {
        const char* masked = "******";
        if (v.plus) {
            out += util::Sprintf("{IP:%s Port:%d UserName:%s Password:%s Protocol:%s}", IP, Port,
                                 UserName.empty() ? "" : masked, Password.empty() ? "" : masked,
                                 Protocol);
        } else {
            out += util::Sprintf("{%s %d %s %s %s}", IP, Port, UserName.empty() ? "" : masked,
                                 Password.empty() ? "" : masked, Protocol);
        }
    }
};

struct ClientConfig {
    std::int64_t MaxIdleConns = 0;           // idle pooled connections in all
    std::int64_t MaxIdleConnsPerHost = 0;    // idle pooled connections per host
    std::int64_t IdleConnTimeoutMinute = 0;  // how long an idle connection is kept
    std::int64_t TimeoutMinute = 0;          // whole request, when TimeoutMillisecond < 1
    std::int64_t TimeoutMillisecond = 0;     // whole request; wins when >= 1
    std::int64_t DialTimeoutSecond = 0;      // TCP connect
    std::int64_t DialKeepAliveSecond = 0;    // TCP keep-alive period
    std::int64_t TLSHandshakeTimeoutSecond = 0;
    std::int64_t ExpectContinueTimeoutSecond = 0;
    bool UseIEProxy = false;  // use the environment's proxy instead of ProxySetting
    client::ProxySetting ProxySetting;
    // TLS client (type 20) only: verify the server's certificate chain and host
    // name. On unless a configuration turns it off.
    bool ValidateSSLCertificate = true;

    bool operator==(const ClientConfig&) const = default;

    void Format(std::string& out, const util::Verb& v) const {
        if (v.plus) {
            out += util::Sprintf(
                "{MaxIdleConns:%d MaxIdleConnsPerHost:%d IdleConnTimeoutMinute:%d TimeoutMinute:%d "
                "TimeoutMillisecond:%d DialTimeoutSecond:%d DialKeepAliveSecond:%d "
                "TLSHandshakeTimeoutSecond:%d ExpectContinueTimeoutSecond:%d UseIEProxy:%t "
                "ProxySetting:%+v ValidateSSLCertificate:%t}",
                MaxIdleConns, MaxIdleConnsPerHost, IdleConnTimeoutMinute, TimeoutMinute,
                TimeoutMillisecond, DialTimeoutSecond, DialKeepAliveSecond,
                TLSHandshakeTimeoutSecond, ExpectContinueTimeoutSecond, UseIEProxy, ProxySetting,
                ValidateSSLCertificate);
        } else {
            out += util::Sprintf("{%d %d %d %d %d %d %d %d %d %t %v %t}", MaxIdleConns,
                                 MaxIdleConnsPerHost, IdleConnTimeoutMinute, TimeoutMinute,
                                 TimeoutMillisecond, DialTimeoutSecond, DialKeepAliveSecond,
                                 TLSHandshakeTimeoutSecond, ExpectContinueTimeoutSecond, UseIEProxy,
                                 ProxySetting, ValidateSSLCertificate);
        }
    }
};

}  // namespace keelkit::client
