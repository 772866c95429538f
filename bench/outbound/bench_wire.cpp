// Preparing a message for the wire (gzip, signature, request headers) for a
// 1 KiB body (a heartbeat) and a 1 MiB body, against zlib's gzip and
// OpenSSL's EVP_DigestSign called directly on the same bytes in the same run.
// Prints time per message and the ratio ours/libraries (target <= 1.1).
//
//   bench_wire [rounds]
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "hostwarden/communicate/communicate.h"
#include "hostwarden/model/model.h"
#include "keelkit/cryptomgr/cryptomgr.h"
#include "tests/support/outbound/outbound.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace hw = hostwarden;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string Body(std::size_t n) {
    // JSON-like text: compresses about as well as real reports.
    std::mt19937 rng(7);
    std::string s = "{\"report\":[";
    while (s.size() < n)
        s += "{\"name\":\"component-" + std::to_string(rng() % 1000) + "\",\"version\":\"1." +
             std::to_string(rng() % 50) + "\"},";
    s.resize(n);
    return s;
}

// zlib and OpenSSL directly: one gzip member at the default level, one
// PKCS#1 v1.5 SHA-256 signature with an already loaded key.
std::size_t Baseline(const std::string& body, EVP_PKEY* key) {
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, body.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    zs.avail_in = static_cast<uInt>(body.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    std::size_t len = 0;
    EVP_DigestSignInit(md, &pctx, EVP_sha256(), nullptr, key);
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(out.data()),
                   out.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(out.data()), out.size());
    EVP_MD_CTX_free(md);
    return out.size() + sig.size();
}

// The message as it reaches Send: a plugin's reply with its body in memory.
keelkit::protocol::Response Incoming(const std::string& body) {
    return outboundtest::Message(body, {{"Accept-Encoding", "GZIP"},
                                        {"Halvern-Plugin-Broker-Path", "/heartbeat"},
                                        {"X-Request-Id", "6f1d3c52-7a0e-4b8e-a4c1-0d9f2e6b7a31"},
                                        {"Content-Type", "text/json"}});
}

// Ours: what Send does before the request leaves: take the body, compress,
// sign, set the signature and build the request with its headers.
std::size_t Ours(keelkit::protocol::Response& msg) {
    auto packed = hw::communicate::GzipCompress(hw::communicate::BodyBytes(msg), "bench");
    auto sig = hw::communicate::SignBody(packed.value);
    if (sig.err) std::abort();
    msg.Headers.SetKeyValue("Halvern-Agent-Payload-Sign", sig.value);
    auto req = hw::communicate::BuildRequest("POST", "https://data.example/agent/v1/ep/heartbeat",
                                             msg.Headers, std::move(packed.value));
    if (req.err) std::abort();
    return req.value.Body.size() + sig.value.size();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    outboundtest::InstallAgentKeys();
    auto loaded =
        hw::model::AgentCryptoMgr.Get()->PrivateKeyInstance(hw::model::AgentKey.Get().PrivateKey);
    if (loaded.err) return 1;
    EVP_PKEY* key = loaded.value.pkey.get();

    std::printf("wire preparation (gzip + signature + headers), %d rounds (medians)\n", rounds);
    for (std::size_t size : {std::size_t{1024}, std::size_t{1} << 20}) {
        const std::string body = Body(size);
        const int reps = size <= 4096 ? 200 : 10;
        std::vector<double> ours, base, ratios;
        volatile std::size_t sink = 0;
        for (int r = 0; r < rounds; ++r) {
            std::vector<keelkit::protocol::Response> incoming;
            for (int i = 0; i < reps; ++i) incoming.push_back(Incoming(body));
            auto t0 = Clock::now();
            for (int i = 0; i < reps; ++i) sink = sink + Baseline(body, key);
            auto t1 = Clock::now();
            for (auto& msg : incoming) sink = sink + Ours(msg);
            auto t2 = Clock::now();
            base.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / reps);
            ours.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count() / reps);
            ratios.push_back(ours.back() / base.back());
        }
        std::printf(
            "  %7zu bytes: ours %9.1f us, zlib+EVP_DigestSign %9.1f us, ratio %.3f "
            "(target <= 1.1)\n",
            size, Median(ours), Median(base), Median(ratios));
    }
    return 0;
}
