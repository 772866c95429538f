// velmora-lrp-plugin, a long-running plugin for tests: it speaks the agent's framing over the
// three plugin sockets and records what happens to it.
//
//   velmora-lrp-plugin <config> <log> <CoreTo socket> <ToCore socket> <logger socket> <decipher>
//   velmora-lrp-plugin --squat <socket path>     (see below)
//
// The configuration file (JSON, optional) steers it:
//   "shutdown": "exit" (default: answer 200, then end), "stay" (answer, keep
//               running), "hang" (never answer)
//   "exitAtStart": true   end at once with status 3 (a plugin that cannot start)
//   "onStart": [...]      requests (as for .../send below) sent to the agent
//                         once it listens; each reply recorded in "replies"
// It records below "<config>.rec/":
//   starts    one line per start: its pid, then its arguments, tab-separated
//   requests  one JSON line per request it got: path, headers, body
// and writes "lrp test plugin <pid> up" and "lrp test plugin got <path>" to
// the logger socket.
//
// Requests it serves on its socket:
//   .../shutdown   as configured above
//   .../send       the body is {"path":..,"headers":{name:[values]},"body":..}:
//                  that request goes to the agent socket, and the agent's reply
//                  (status, body, "Halvern-Plugin-Error-Code") is the answer
//   anything else  200 "echo:" and the request body
//
// --squat: listens on the path as user nobody (bound as root, the listen made
// after setuid, so the socket's peer is nobody), prints "ready" and accepts
// and drops connections until killed.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "keelkit/namedpipes/namedpipes.h"
#include "keelkit/plugin/protocol/http/http.h"

namespace {

namespace protocol = keelkit::protocol;
namespace pipes = keelkit::namedpipes;

struct Args {
    std::string config, log, pluginSock, agentSock, loggerSock;
};

std::string recordDir;
std::shared_ptr<pipes::Conn> logConn;

void Append(const std::string& file, const std::string& line) {
    std::ofstream out(recordDir + "/" + file, std::ios::app);
    out << line << "\n";
}

void LogLine(const std::string& text) {
    if (logConn) (void)logConn->Write(text + "\n");
}

int Squat(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
    if (::chown(path.c_str(), 65534, 65534) != 0) return 2;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
    if (::listen(fd, 16) != 0) return 2;
    std::cout << "ready" << std::endl;
    for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) ::close(c);
    }
}

std::string BodyOf(const protocol::Request& r) {
    if (!r.Body) return "";
    auto all = protocol::ReadAll(*r.Body, 64u << 20);
    return all.value;
}

protocol::Response Relay(const Args& args, const std::string& step) {
    protocol::Response reply = protocol::NewResponse();
    auto j = nlohmann::json::parse(step, nullptr, false);
    if (j.is_discarded()) {
        reply.Status = 400;
        return reply;
    }
    protocol::Request out = protocol::NewRequest();
    out.Path = j.value("path", "/");
    if (j.contains("headers")) {
        for (auto& [k, v] : j["headers"].items()) {
            out.Headers[k] = v.get<std::vector<std::string>>();
        }
    }
    if (j.contains("body")) out.Body = protocol::NewBody(j["body"].get<std::string>());
    auto conn = pipes::DialPipe(args.agentSock, std::chrono::seconds(10));
    if (conn.err) {
        reply.Status = 599;
        reply.Body = protocol::NewBody(conn.err.Text());
        return reply;
    }
    if (auto err = protocol::http::WriteRequest(*conn.value, out)) {
        reply.Status = 598;
        return reply;
    }
    auto got = protocol::http::ReadResponse(conn.value);
    if (got.err) {
        reply.Status = 597;
        reply.Body = protocol::NewBody(got.err.Text());
        return reply;
    }
    reply.Status = got.value.Status;
    reply.Body = got.value.Body;
    auto code = got.value.Headers.GetKeyValue("Halvern-Plugin-Error-Code");
    if (!code.empty()) reply.Headers.SetKeyValue("Halvern-Plugin-Error-Code", code);
    return reply;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--squat") return Squat(argv[2]);
    if (argc < 6) return 2;
    Args args{argv[1], argv[2], argv[3], argv[4], argv[5]};
    nlohmann::json cfg = nlohmann::json::object();
    {
        std::ifstream in(args.config);
        if (in) {
            auto j = nlohmann::json::parse(in, nullptr, false);
            if (!j.is_discarded() && j.is_object()) cfg = j;
        }
    }
    recordDir = args.config + ".rec";
    ::mkdir(recordDir.c_str(), 0700);
    std::string start = std::to_string(::getpid());
    for (int i = 1; i < argc; ++i) start += std::string("\t") + argv[i];
    Append("starts", start);
    if (cfg.value("exitAtStart", false)) return 3;

    if (auto c = pipes::DialPipe(args.loggerSock, std::chrono::seconds(5)); !c.err) {
        logConn = c.value;
    }
    LogLine("lrp test plugin " + std::to_string(::getpid()) + " up");

    auto listener = pipes::CreatePipe(args.pluginSock);
    if (listener.err) {
        std::cerr << listener.err.Text() << std::endl;
        return 4;
    }
    if (cfg.contains("onStart") && cfg["onStart"].is_array()) {
        for (const auto& step : cfg["onStart"]) {
            auto reply = Relay(args, step.dump());
            Append("replies",
                   nlohmann::json{
                       {"status", reply.Status},
                       {"body", BodyOf(protocol::Request{"", {}, reply.Body, {}, {}, {}, ""})}}
                       .dump());
        }
    }
    const std::string shutdown = cfg.value("shutdown", "exit");
    std::vector<std::shared_ptr<pipes::Conn>> held;
    for (;;) {
        auto conn = listener.value->Accept();
        if (conn.err) return 5;
        auto c = conn.value;
        c->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
        auto req = protocol::http::ReadRequest(c);
        if (req.err) {
            (void)c->Close();  // a health check: connect, then close
            continue;
        }
        const std::string body = BodyOf(req.value);
        nlohmann::json rec = {{"path", req.value.Path}, {"body", body}};
        for (const auto& [k, v] : req.value.Headers) rec["headers"][k] = v;
        Append("requests", rec.dump());
        LogLine("lrp test plugin got " + req.value.Path);

        const std::string& path = req.value.Path;
        const bool isShutdown =
            path.size() >= 9 && path.compare(path.size() - 9, 9, "/shutdown") == 0;
        if (isShutdown && shutdown == "hang") {
            held.push_back(c);  // kept open, never answered
            continue;
        }
        protocol::Response reply = protocol::NewResponse();
        reply.TransactionID = req.value.Headers.GetKeyValue("X-Request-Id");
        if (path.size() >= 5 && path.compare(path.size() - 5, 5, "/send") == 0) {
            reply = Relay(args, body);
            reply.TransactionID = req.value.Headers.GetKeyValue("X-Request-Id");
        } else if (!isShutdown) {
            reply.Body = protocol::NewBody("echo:" + body);
        }
        (void)protocol::http::WriteResponse(*c, reply);
        (void)c->Close();
        if (isShutdown && shutdown == "exit") return 0;
    }
}
