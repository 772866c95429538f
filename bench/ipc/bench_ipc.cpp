// One request/reply exchange over a fresh unix socket pair through the IPC
// framing (client writes the request, server reads it and its body, writes the
// reply and ends the connection, client reads the reply), against a raw write
// and read of the same bytes over a socket pair. Prints medians and the ratio,
// and the median of the framing work alone (the exchange over in-memory streams).
//
//   bench_ipc [rounds] [small|report]   (both cases when none is named)
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "keelkit/namedpipes/namedpipes.h"
#include "keelkit/plugin/protocol/http/http.h"

using namespace keelkit;
using namespace keelkit::protocol;
using Clock = std::chrono::steady_clock;

namespace {

// The raw case serializes a request built here too, so the framed, in-memory and raw runs all
// carry the same headers and body. The header values are constants, which leaves the body as the
// only input.
Request MakeRequest(const std::string& body) {
    Request req = NewRequest();
    req.Path = "/version";
    req.Headers.SetKeyValue("X-Request-Id", "6f1d3c52-7a0e-4b8e-a4c1-0d9f2e6b7a31");
    req.Headers.SetKeyValue("Product-Type", "Velmora");
    req.Headers.SetKeyValue("User-Agent", "Hostwarden");
    req.Headers.SetKeyValue("Message-Type", "Execute");
    req.Headers.SetKeyValue("Halvern-Endpoint-Id", "3c9a7d2e-11f0-4e65-b0b8-5d2c6a9e8f40");
    req.Headers.SetKeyValue("Initiated-By", "CRON-SCHEDULER");
    req.Headers.SetKeyValue("Timeout", "600");
    req.Body = NewBody(body);
    return req;
}

// Status is left as NewResponse sets it. Framed and InMemory abort unless they read back 200, so
// they depend on that default.
Response MakeResponse(const std::string& body) {
    Response res = NewResponse();
    res.TransactionID = "6f1d3c52-7a0e-4b8e-a4c1-0d9f2e6b7a31";
    res.Headers.SetKeyValue("Halvern-Plugin-Broker-Path", "/agent/version");
    res.Headers.SetKeyValue("Halvern-Batch-Send", "true");
    res.Body = NewBody(body);
    return res;
}

// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper of
// the two middle values: for 1, 2, 3, 4 the index is 2 and the result 3. The vector must not be
// empty.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Exits the process on failure, so callers use both descriptors without a check. Either end can
// read and write.
void Pair(int fds[2]) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::perror("socketpair");
        std::exit(1);
    }
}

// The exchange through our writer and readers. The two messages exist
// before it starts (as the raw case's bytes do).
double Framed(const std::string& reqBody, const std::string& resBody) {
    const Request request = MakeRequest(reqBody);
    const Response response = MakeResponse(resBody);
    auto t0 = Clock::now();
    int fds[2];
    Pair(fds);
    auto agent = std::make_shared<namedpipes::Conn>(fds[0]);
    auto plugin = std::make_shared<namedpipes::Conn>(fds[1]);

    // One end of the pair carries both directions, so the same connection is passed twice.
    auto client = http::ClientHTTPFactory().GetClient(agent, agent);
    // Client and server take turns on this one thread. Each message must therefore fit in the
    // socket's buffer before the other side starts to read; a reply far larger than the 64 KiB
    // case could block its sender forever.
    if (client->SendRequest(request)) std::abort();

    auto server = http::ServerHTTPFactory().GetServer(plugin, plugin);
    auto [req, err] = server->ReceiveRequest();
    if (err || !req.Body) std::abort();
    auto body = ReadAll(*req.Body);
    if (body.err || body.value.size() != reqBody.size()) std::abort();
    if (server->SendResponse(response)) std::abort();
    (void)plugin->Close();

    // The server end is already closed. The reply it wrote stays queued in the socket, and the end
    // of the stream follows it.
    auto [res, rerr] = client->ReceiveResponse();
    if (rerr || res.Status != 200 || !res.Body) std::abort();
    auto got = ReadAll(*res.Body);
    if (got.value.size() != resBody.size()) std::abort();
    (void)agent->Close();
    // Socket creation and both closes fall inside the measured time, as they do in Raw.
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// The framing work alone: the same exchange over in-memory streams.
double InMemory(const std::string& reqBody, const std::string& resBody) {
    const Request request = MakeRequest(reqBody);
    const Response response = MakeResponse(resBody);
    auto t0 = Clock::now();
    // String writers take the place of the socket, one per direction, so what is left to measure
    // is building and parsing the messages.
    auto reqWire = std::make_shared<StringWriter>();
    if (http::WriteRequest(*reqWire, request)) std::abort();
    auto [req, err] = http::ReadRequest(NewBody(reqWire->Take()));
    if (err || !req.Body) std::abort();
    auto body = ReadAll(*req.Body);
    if (body.err || body.value.size() != reqBody.size()) std::abort();
    StringWriter resWire;
    if (http::WriteResponse(resWire, response)) std::abort();
    auto [res, rerr] = http::ReadResponse(NewBody(resWire.Take()));
    if (rerr || res.Status != 200 || !res.Body) std::abort();
    auto got = ReadAll(*res.Body);
    if (got.value.size() != resBody.size()) std::abort();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// A stream socket may accept only part of a write, so the loop goes on from the offset reached. A
// result of zero or less aborts, so a partial exchange is never timed.
void WriteAll(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t k = ::write(fd, s.data() + off, s.size() - off);
        if (k <= 0) std::abort();
        off += static_cast<std::size_t>(k);
    }
}

// The same bytes, written and read raw.
double Raw(const std::string& reqBytes, const std::string& resBytes) {
    auto t0 = Clock::now();
    int fds[2];
    Pair(fds);
    WriteAll(fds[0], reqBytes);
    // With no framing to announce a length, the receiver relies on knowing the request's size and
    // reads until exactly that many bytes have arrived.
    std::string in(reqBytes.size(), '\0');
    std::size_t got = 0;
    while (got < in.size()) {
        ssize_t k = ::read(fds[1], in.data() + got, in.size() - got);
        if (k <= 0) std::abort();
        got += static_cast<std::size_t>(k);
    }
    WriteAll(fds[1], resBytes);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // Reads until the end of the stream, which comes because the other end was closed above;
    // without that close the last read would block. A reply over 64 KiB needs at least 17 reads
    // through the 4096-byte buffer.
    for (;;) {
        ssize_t k = ::read(fds[0], buf, sizeof buf);
        if (k < 0) std::abort();
        if (k == 0) break;
        out.append(buf, static_cast<std::size_t>(k));
    }
    if (out.size() != resBytes.size()) std::abort();
    ::close(fds[0]);
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
    const std::string only = argc > 2 ? argv[2] : "";
    struct Size {
        const char* name;
        std::size_t request;
        std::size_t reply;
    };
    const Size sizes[] = {{"small (200 B request, 1 KiB reply)", 200, 1024},
                          {"report (200 B request, 64 KiB reply)", 200, 64 << 10}};
    std::printf("bench_ipc: %d rounds per case, one fresh socket pair per exchange\n", rounds);
    for (const auto& s : sizes) {
        // A search that may match only at position 0 is a prefix test: "report" selects the second
        // case. A word that starts neither name skips both.
        if (!only.empty() && std::string(s.name).rfind(only, 0) != 0) continue;
        std::string reqBody(s.request, 'r');
        std::string resBody;
        while (resBody.size() < s.reply)
            resBody += "{\"name\":\"component\",\"version\":\"1.0.700\"},";
        // Cuts the last repeat to reach the exact size. The item is 41 bytes, so 25 copies make
        // 1025 and one byte is dropped for the 1024-byte reply.
        resBody.resize(s.reply);

        // The raw case moves exactly the bytes the framing puts on the wire.
        StringWriter reqWire, resWire;
        (void)http::WriteRequest(reqWire, MakeRequest(reqBody));
        (void)http::WriteResponse(resWire, MakeResponse(resBody));

        // A tenth of the rounds, 2000 by default, with the results thrown away. Fewer than 10
        // rounds give no warm-up.
        for (int i = 0; i < rounds / 10; ++i) {  // warm-up
            Framed(reqBody, resBody);
            Raw(reqWire.String(), resWire.String());
        }
        std::vector<double> framed, raw;
        framed.reserve(static_cast<std::size_t>(rounds));
        raw.reserve(static_cast<std::size_t>(rounds));
        for (int i = 0; i < rounds; ++i) {  // interleaved, so drift hits both alike
            framed.push_back(Framed(reqBody, resBody));
            raw.push_back(Raw(reqWire.String(), resWire.String()));
        }
        std::vector<double> mem;
        // Runs after the socket rounds in a loop of its own, so it does not come between the
        // framed and raw samples being compared.
        for (int i = 0; i < rounds; ++i) mem.push_back(InMemory(reqBody, resBody));
        std::printf("%-40s framing alone, in-memory streams: median %.2f us\n", s.name,
                    Median(mem));
        double mf = Median(framed), mr = Median(raw);
        std::printf(
            "%-40s framed median %8.2f us   raw median %8.2f us   ratio %.2fx (target <= 1.2x)\n",
            s.name, mf, mr, mf / mr);
    }
    return 0;
}
