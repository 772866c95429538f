// The local IPC protocol against independent peers: Python's http.client and
// curl over real unix sockets, and a one-shot plugin process over its
// standard streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "keelkit/namedpipes/namedpipes.h"
#include "keelkit/plugin/protocol/http/http.h"

// Drives the HTTP-over-pipe code with real peers and checks what each side saw of the other. In
// the socket tests a listener is created first, a server thread takes one connection and records
// the request, and a child process acts as the client. The thread is joined before its record is
// read. The plugin tests need no listener: the child is the server, and its captured standard
// output is parsed as the reply. Both groups start their children through the same helper, which
// hands back the output and how the child ended.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace keelkit;
using namespace keelkit::protocol;
using namespace std::chrono_literals;

const std::string kPeer = std::string(VELMORA_TEST_DATA_DIR) + "/peer.py";

// A normal exit sets exitCode and leaves signal at 0; death by a signal sets signal and leaves
// exitCode at -1. A child that never started keeps both defaults.
struct RunResult {
    int exitCode = -1;
    int signal = 0;
    std::string out;
};

// Runs argv with `input` on its standard input; collects standard output.
RunResult RunTool(const std::vector<std::string>& argv, const std::string& input = "") {
    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting the original pipe ends. A child holding its
    // own copy of in[1] would never see end of file on standard input.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicates made by dup2 do not carry the close-on-exec flag, so descriptors 0 and 1 stay
    // open in the new program. Standard error is left alone and goes where the test's own goes.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which outlive the spawn call; the list must end
    // with a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // The program is looked up in PATH when its name has no slash. The error number comes back as
    // the result, not through errno.
    int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    RunResult r;
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ADD_FAILURE() << "cannot start " << argv[0];
        return r;
    }
    // Writing happens on its own thread while this one reads. With one thread doing both, a large
    // input and a large output could fill both pipes and leave parent and child waiting for each
    // other.
    std::thread feeder([fd = in[1], &input] {
        FdWriter w(fd, true);
        (void)w.Write(input);  // a peer that stops reading early is part of some tests
    });
    FdReader reader(out[0], true);
    // Reading ends once every write end of the output pipe is closed, which is why the parent
    // gives up its copy of out[1] right after the spawn.
    r.out = ReadAll(reader).value;
    feeder.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

// Parsing runs with exceptions off, so bad text gives a discarded value and a test failure that
// shows the text. The failure is not fatal, and the caller still gets the discarded value.
nlohmann::json ParseJSON(const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text;
    return j;
}

// First value of a header in http.client's list of pairs.
std::string PyHeader(const nlohmann::json& reply, const std::string& name) {
    // Names are compared exactly, case included. The "<absent>" result lets a test tell a missing
    // header from one with an empty value.
    for (const auto& pair : reply["headers"]) {
        if (pair[0] == name) return pair[1];
    }
    return "<absent>";
}

class IPC : public ::testing::Test {
  protected:
    // Writing to a pipe whose reader has exited raises SIGPIPE, which would kill the whole test
    // program. Ignored, it becomes an ordinary write error that the feeder thread discards.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template must be a writable array. A
        // short directory under /tmp also helps socket paths fit the roughly 100 bytes a unix
        // socket address allows.
        char tmpl[] = "/tmp/ipceXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_;
};

// What the server saw of one request.
struct Seen {
    std::string path;
    Headers headers;
    std::string body;
    std::map<std::string, std::string> params;
    std::string route;
    // Holds the failure of accepting, of receiving the request or of reading its body; it stays
    // empty when all three work.
    Error err;
};

// Serves one connection: routes "/echo" and "/items/{id}", replies 200 with
// "served:" and the body, then closes the connection.
std::thread ServeOne(namedpipes::Listener& listener, Seen& seen) {
    // Both arguments are captured by reference, so the listener and the record must outlive the
    // thread, and the record may be read only after join.
    return std::thread([&listener, &seen] {
        auto [conn, err] = listener.Accept();
        if (err) {
            seen.err = err;
            return;
        }
        (void)conn->SetReadTimeout(10s);
        // The one connection serves as both reader and writer. The routes have null handlers
        // because only the matching is under test: the code below looks at req.Route but never
        // calls it.
        auto server = http::ServerHTTPFactory().GetServer(conn, conn);
        (void)server->RegisterRoutes({{"/echo", nullptr}, {"/items/{id}", nullptr}});
        auto [req, rerr] = server->ReceiveRequest();
        Response res = NewResponse();
        if (rerr) {
            seen.err = rerr;
            res.SetError(500, rerr);
        } else {
            seen.path = req.Path;
            seen.headers = req.Headers;
            if (req.Route) seen.route = req.Route->Path;
            if (req.PathParams) seen.params = *req.PathParams;
            if (req.Body) {
                // The body is drained before the reply is built, because the reply repeats it.
                auto body = ReadAll(*req.Body);
                seen.body = body.value;
                seen.err = body.err;
            }
            // The transaction ID is taken from the request's X-Request-Id and reaches the client
            // as the header of the same name.
            res.TransactionID = req.Headers.GetKeyValue("X-Request-Id");
            res.Headers.SetKeyValue("Halvern-Plugin-Broker-Path", "/agent/data");
            res.Body = NewBody("served:" + seen.body);
        }
        (void)server->SendResponse(res);
        (void)conn->Close();
    });
}

TEST_F(IPC, PythonClientOverUnixSocket) {
    for (std::string mode : {"fixed", "chunked"}) {
        const std::string path = dir_ + "/CoreTopy";
        auto [listener, err] = namedpipes::CreatePipe(path);
        ASSERT_FALSE(err) << err.Text();
        Seen seen;
        std::thread server = ServeOne(*listener, seen);
        RunResult py = RunTool({"python3", kPeer, "socket", path, mode});
        // Join comes before any ASSERT, since a failing ASSERT returns from the test and
        // destroying a joinable thread terminates the process.
        server.join();
        ASSERT_EQ(py.exitCode, 0) << mode;
        ASSERT_FALSE(seen.err) << seen.err.Text();

        // What our reader made of Python's request.
        const std::string body = mode == "fixed" ? "hello from python" : "hello chunked python";
        EXPECT_EQ(seen.body, body);
        EXPECT_EQ(seen.route, "/echo");
        // The path keeps its query string, while route matching ignores it: "/echo?q=1" still
        // matches "/echo".
        EXPECT_EQ(seen.path, mode == "fixed" ? "/echo?q=1" : "/echo");
        EXPECT_EQ(seen.headers.GetKeyValue("X-Request-Id"), "py-tx-1");
        EXPECT_EQ(seen.headers.GetKeyValue("Processid"), "99");
        EXPECT_EQ(seen.headers.GetKeyValue("Content-Md5"), "abc");
        EXPECT_FALSE(seen.headers.count("Host"));
        EXPECT_FALSE(seen.headers.count("Transfer-Encoding"));
        // A chunked request states no length, so the header is expected only in fixed mode.
        EXPECT_EQ(seen.headers.count("Content-Length"), mode == "fixed" ? 1u : 0u);

        // What Python made of our reply.
        auto reply = ParseJSON(py.out);
        EXPECT_EQ(reply["status"], 200);
        EXPECT_EQ(reply["reason"], "OK");
        // http.client reports HTTP/1.1 as the number 11.
        EXPECT_EQ(reply["version"], 11);
        EXPECT_EQ(reply["body"], "served:" + body);
        EXPECT_EQ(PyHeader(reply, "Connection"), "close");
        EXPECT_EQ(PyHeader(reply, "Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(PyHeader(reply, "X-Request-Id"), "py-tx-1");
        EXPECT_EQ(PyHeader(reply, "Halvern-Plugin-Broker-Path"), "/agent/data");
    }
}

TEST_F(IPC, CurlAgainstOurServer) {
    const std::string path = dir_ + "/installerpipe";
    struct Case {
        std::vector<std::string> extra;
        std::string input;
        std::string body;
        bool chunked;
    };
    // The first case sends a fixed body from the command line. In the second, "@-" makes curl read
    // the body from standard input, which RunTool feeds from the input field.
    Case cases[] = {
        {{"--data-binary", "curl body"}, "", "curl body", false},
        {{"-H", "Transfer-Encoding: chunked", "--data-binary", "@-"},
         "streamed by curl",
         "streamed by curl",
         true},
    };
    for (const auto& c : cases) {
        auto [listener, err] = namedpipes::CreatePipe(path);
        ASSERT_FALSE(err) << err.Text();
        Seen seen;
        std::thread server = ServeOne(*listener, seen);
        std::vector<std::string> argv = {
            "curl", "-sS", "-i", "--unix-socket", path, "-H", "X-Request-Id: curl-tx"};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        // Expected split: path "/items/7?x=1", route "/items/{id}" and parameter id "7", without
        // the query.
        argv.push_back("http://localhost/items/7?x=1");
        RunResult curl = RunTool(argv, c.input);
        server.join();
        ASSERT_EQ(curl.exitCode, 0);
        ASSERT_FALSE(seen.err) << seen.err.Text();

        EXPECT_EQ(seen.path, "/items/7?x=1");
        EXPECT_EQ(seen.route, "/items/{id}");
        EXPECT_EQ(seen.params, (std::map<std::string, std::string>{{"id", "7"}}));
        EXPECT_EQ(seen.body, c.body);
        EXPECT_EQ(seen.headers.GetKeyValue("X-Request-Id"), "curl-tx");
        EXPECT_EQ(seen.headers.GetKeyValue("User-Agent").rfind("curl/", 0), 0u);
        EXPECT_FALSE(seen.headers.count("Host"));
        EXPECT_EQ(seen.headers.count("Transfer-Encoding"), 0u);
        EXPECT_EQ(seen.headers.count("Content-Length"), c.chunked ? 0u : 1u);

        // The -i option puts the status line and headers into curl's output, so the whole reply is
        // compared byte for byte, header order included. No Content-Length is sent; closing the
        // connection marks the end of the body.
        EXPECT_EQ(
            curl.out,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Halvern-Plugin-Broker-Path: /agent/data\r\nX-Request-Id: curl-tx\r\n\r\nserved:" +
                c.body);
    }
}

TEST_F(IPC, LongTargetsOverUnixSocket) {
    // Request targets as long as a request line may be are read and routed
    // without a crash, and what the server saw is answered in full.
    const std::string path = dir_ + "/CoreTolong";
    // The target travels as one command-line argument, and Linux with 4 KiB pages caps a single
    // argument at 131072 bytes. The longest URL here is about 100030 bytes; a much longer id would
    // stop curl from starting.
    const std::string id(100000, 'k');
    struct Case {
        std::string target;
        std::string route;  // empty: no route matched
    };
    // A parameter covers one path segment. The first target matches with the query left out of id,
    // the second has an extra "/more" segment, and the third has a single segment that is not
    // "echo".
    const Case cases[] = {
        {"/items/" + id + "?q=1", "/items/{id}"},
        {"/items/" + id + "/more", ""},
        {"/" + id, ""},
    };
    for (const auto& c : cases) {
        auto [listener, err] = namedpipes::CreatePipe(path);
        ASSERT_FALSE(err) << err.Text();
        Seen seen;
        std::thread server = ServeOne(*listener, seen);
        RunResult curl =
            RunTool({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--unix-socket", path,
                     "--data-binary", "x", "http://localhost" + c.target});
        server.join();
        EXPECT_EQ(curl.exitCode, 0);
        // Expected for unmatched targets too, because ServeOne replies 200 whether or not a route
        // was found.
        EXPECT_EQ(curl.out, "200");
        ASSERT_FALSE(seen.err) << seen.err.Text();
        EXPECT_EQ(seen.path, c.target);
        EXPECT_EQ(seen.route, c.route);
        if (!c.route.empty()) {
            EXPECT_EQ(seen.params.at("id"), id);
        }
    }
}

TEST_F(IPC, SocketFileModeStaleSocketAndForeignFiles) {
    const std::string path = dir_ + "/decipher-service-channel";
    // A socket left behind by a process that is gone is replaced.
    ASSERT_EQ(RunTool({"python3", kPeer, "stale", path}).exitCode, 0);
    // Confirms that a socket file really is there; without it the next call would create a fresh
    // one and prove nothing about replacement.
    ASSERT_EQ(RunTool({"stat", "-c", "%F", path}).out, "socket\n");
    auto [listener, err] = namedpipes::CreatePipe(path);
    ASSERT_FALSE(err) << err.Text();
    // Mode 600 lets only the owner read or write the socket.
    EXPECT_EQ(RunTool({"stat", "-c", "%F %a", path}).out, "socket 600\n");
    Seen seen;
    std::thread server = ServeOne(*listener, seen);
    RunResult curl = RunTool(
        {"curl", "-sS", "--unix-socket", path, "--data-binary", "x", "http://localhost/echo"});
    server.join();
    EXPECT_EQ(curl.out, "served:x");
    (void)listener->Close();
    // symlink_status looks at the directory entry itself, so even a dangling link left at the path
    // would count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

    // A regular file at the path is never removed.
    std::ofstream(path) << "not a socket";
    auto refused = namedpipes::CreatePipe(path);
    EXPECT_TRUE(refused.err);
    // The refusal must also leave the contents as they were.
    EXPECT_EQ(RunTool({"cat", path}).out, "not a socket");
}

TEST_F(IPC, OneShotPluginOverStandardStreams) {
    // Python writes the request into the plugin's standard input and parses
    // the reply from its standard output.
    for (std::string mode : {"fixed", "chunked"}) {
        RunResult py = RunTool({"python3", kPeer, "plugin", IPC_STDIO_PLUGIN, mode});
        ASSERT_EQ(py.exitCode, 0) << py.out;
        auto reply = ParseJSON(py.out);
        EXPECT_EQ(reply["status"], 200);
        EXPECT_EQ(reply["body"], mode == "fixed" ? "hello from python" : "hello chunked python");
        EXPECT_EQ(PyHeader(reply, "X-Request-Id"), "py-tx-1");
        EXPECT_EQ(PyHeader(reply, "Echo-Processid"), "99");
        // The rfind call with position 0 tests for a prefix, and npos means the value does not
        // start with it. An absent header would pass as well.
        EXPECT_EQ(PyHeader(reply, "Echo-User-Agent").rfind("Python-urllib", 0), std::string::npos);
    }

    // Our client writes the request, our reader takes the reply; Python reads
    // the same reply bytes independently.
    Request req = NewRequest();
    req.Path = "/items/12";
    req.Headers.SetKeyValue("X-Request-Id", "agent-tx");
    StringWriter wire;
    ASSERT_FALSE(http::WriteRequest(wire, req));
    // The request is serialized into memory first, then piped to the plugin as its entire standard
    // input.
    RunResult plugin = RunTool({IPC_STDIO_PLUGIN}, wire.String());
    ASSERT_EQ(plugin.exitCode, 0);
    auto [res, err] = http::ReadResponse(NewBody(plugin.out));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(res.Status, 200);
    EXPECT_EQ(res.TransactionID, "agent-tx");
    // The plugin's items route answers "item " plus the digits from the path, so "/items/12" gives
    // "item 12".
    EXPECT_EQ(ReadAll(*res.Body).value, "item 12");
    auto parsed = ParseJSON(RunTool({"python3", kPeer, "parse"}, plugin.out).out);
    EXPECT_EQ(parsed["status"], 200);
    EXPECT_EQ(parsed["body"], "item 12");
    EXPECT_EQ(PyHeader(parsed, "Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(IPC, PluginAnswersMalformedInputWithoutCrashing) {
    std::string manyHeaders = "POST /echo HTTP/1.1\r\n";
    // 150 short headers exceed the plugin's limit of 100 while staying far below its byte limits.
    for (int i = 0; i < 150; ++i) manyHeaders += "H" + std::to_string(i) + ": v\r\n";
    manyHeaders += "\r\n";
    std::string bigBlock = "POST /echo HTTP/1.1\r\n";
    // Twenty lines of about 4008 bytes make some 80000 bytes, over the plugin's 65536-byte block
    // limit. Each line stays under the 8192-byte line limit and the count under 100, so only the
    // block limit can trip.
    for (int i = 0; i < 20; ++i)
        bigBlock += "Big" + std::to_string(i) + ": " + std::string(4000, 'v') + "\r\n";
    bigBlock += "\r\n";
    struct Case {
        const char* name;
        std::string input;
        int status;
        std::string code;  // start of "Halvern-Plugin-Error-Code"
    };
    // The code text shows where a request failed. A truncated body or broken chunk surfaces in the
    // echo handler, which adds "reading body:"; a declared length over the 1 MiB cap is refused
    // earlier and lacks those words. The binary case passes an explicit length of 8 because its
    // first byte is a NUL, which would otherwise end the string at once. "/items/abc" gets 404
    // because the plugin's route accepts digits only.
    Case cases[] = {
        {"empty input", "", 400, "ReadRequestFailed: EOF"},
        {"malformed request line", "HELLO\r\n\r\n", 400,
         "ReadRequestFailed: malformed HTTP request"},
        {"bad version", "POST /echo HTTP/9.9\r\n\r\n", 400,
         "ReadRequestFailed: malformed HTTP version"},
        {"binary junk", std::string("\x00\x01\x02\xff\r\n\r\n", 8), 400, "ReadRequestFailed"},
        {"too many headers", manyHeaders, 400, "ReadRequestFailed: too many header fields"},
        {"oversized header block", bigBlock, 400, "ReadRequestFailed: header block too large"},
        {"overlong line", "POST /echo HTTP/1.1\r\nX: " + std::string(20000, 'x') + "\r\n\r\n", 400,
         "ReadRequestFailed: header line too long"},
        {"header without end", "POST /echo HTTP/1.1\r\nX: y\r\n", 400,
         "ReadRequestFailed: unexpected EOF"},
        {"truncated body", "POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly ten..", 400,
         "ReadRequestFailed: reading body: unexpected EOF"},
        {"body over the cap", "POST /echo HTTP/1.1\r\nContent-Length: 9999999999\r\n\r\n", 400,
         "ReadRequestFailed: message body too large"},
        {"broken chunk", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", 400,
         "ReadRequestFailed: reading body: malformed chunk size"},
        {"unknown path", "POST /nowhere HTTP/1.1\r\n\r\n", 404, "Halvern-Plugin-Error-Code"},
        {"path parameter not matching", "POST /items/abc HTTP/1.1\r\n\r\n", 404,
         "Halvern-Plugin-Error-Code"},
    };
    for (const auto& c : cases) {
        RunResult plugin = RunTool({IPC_STDIO_PLUGIN}, c.input);
        // Checked apart from the exit code so that a crash is reported with its signal number.
        EXPECT_EQ(plugin.signal, 0) << c.name;
        EXPECT_EQ(plugin.exitCode, 0) << c.name;
        auto [res, err] = http::ReadResponse(NewBody(plugin.out));
        ASSERT_FALSE(err) << c.name << ": " << err.Text() << "\n" << plugin.out;
        EXPECT_EQ(res.Status, c.status) << c.name;
        // A prefix comparison, so a case such as the binary one can leave the rest of the message
        // open.
        EXPECT_EQ(res.Headers.GetKeyValue("Halvern-Plugin-Error-Code").rfind(c.code, 0), 0u)
            << c.name << ": " << res.Headers.GetKeyValue("Halvern-Plugin-Error-Code");
    }
}

}  // namespace
