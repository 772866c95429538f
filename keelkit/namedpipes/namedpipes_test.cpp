#include "keelkit/namedpipes/namedpipes.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "keelkit/plugin/protocol/http/http.h"

namespace keelkit::namedpipes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class NamedPipes : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ipcpXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string dir_;
};

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode;
}

TEST_F(NamedPipes, ExchangeOneMessageOverSocket) {
    const std::string path = Path("CoreToversion");
    auto [listener, err] = CreatePipe(path);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(S_ISSOCK(ModeOf(path)));
    EXPECT_EQ(ModeOf(path) & 0777, 0600u);

    std::thread serverTask([&] {
        auto [conn, aerr] = listener->Accept();
        ASSERT_FALSE(aerr) << aerr.Text();
        EXPECT_EQ(conn->PeerUid(), ::geteuid());
        protocol::http::ServerHTTPFactory sf;
        auto server = sf.GetServer(conn, conn);
        server->RegisterRoutes({{"/version", nullptr}});
        auto [req, rerr] = server->ReceiveRequest();
        ASSERT_FALSE(rerr) << rerr.Text();
        EXPECT_TRUE(req.Route);
        auto body = protocol::ReadAll(*req.Body);
        protocol::Response res = protocol::NewResponse();
        res.TransactionID = req.Headers.GetKeyValue("X-Request-Id");
        res.Body = protocol::NewBody("echo:" + body.value);
        EXPECT_FALSE(server->SendResponse(res));
        conn->Close();
    });

    auto [conn, derr] = DialPipe(path, 2s);
    ASSERT_FALSE(derr) << derr.Text();
    protocol::http::ClientHTTPFactory cf;
    auto client = cf.GetClient(conn, conn);
    protocol::Request req = protocol::NewRequest();
    req.Path = "/version";
    req.Headers.SetKeyValue("X-Request-Id", "tx-42");
    req.Body = protocol::NewBody("ping");
    ASSERT_FALSE(client->SendRequest(req));
    auto [res, rerr] = client->ReceiveResponse();
    serverTask.join();
    ASSERT_FALSE(rerr) << rerr.Text();
    EXPECT_EQ(res.Status, 200);
    EXPECT_EQ(res.TransactionID, "tx-42");
    EXPECT_EQ(protocol::ReadAll(*res.Body).value, "echo:ping");

    EXPECT_FALSE(listener->Close());
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST_F(NamedPipes, StaleSocketIsReplaced) {
    const std::string path = Path("stale");
    {
        // A socket file left behind by a process that is gone.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::chmod(path.c_str(), 0777);
        ::close(fd);
    }
    ASSERT_TRUE(S_ISSOCK(ModeOf(path)));
    auto [listener, err] = CreatePipe(path, PipeConfig{"D:P(A;;GA;;;SY)", true, 512, 512});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ModeOf(path) & 0777, 0600u);
    auto [conn, derr] = DialPipe(path);
    EXPECT_FALSE(derr) << derr.Text();
}

TEST_F(NamedPipes, OtherFilesAtThePathAreLeftAlone) {
    const std::string file = Path("regular");
    std::ofstream(file) << "keep me";
    const std::string dir = Path("directory");
    fs::create_directory(dir);
    const std::string link = Path("link");
    fs::create_symlink(file, link);
    for (const auto& p : {file, dir, link}) {
        auto [listener, err] = CreatePipe(p);
        EXPECT_TRUE(err) << p;
        EXPECT_FALSE(listener);
    }
    std::ifstream in(file);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "keep me");
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(NamedPipes, Errors) {
    auto tooLong = CreatePipe(Path(std::string(120, 'x')));
    EXPECT_TRUE(tooLong.err);
    auto noDir = CreatePipe(Path("missing/sock"));
    EXPECT_TRUE(noDir.err);
    auto none = DialPipe(Path("nobody-listens"), 200ms);
    EXPECT_TRUE(none.err);
    auto noneBlocking = DialPipe(Path("nobody-listens"));
    EXPECT_TRUE(noneBlocking.err);
}

TEST_F(NamedPipes, CloseStopsAWaitingAccept) {
    auto [listener, err] = CreatePipe(Path("closing"));
    ASSERT_FALSE(err);
    Error acceptErr;
    std::thread t([&] { acceptErr = listener->Accept().err; });
    EXPECT_FALSE(listener->Close());
    t.join();
    EXPECT_TRUE(acceptErr.Contains("listener closed"));
    EXPECT_FALSE(listener->Close());  // twice is fine
}

TEST_F(NamedPipes, ListenerCloseKeepsAReplacementSocket) {
    const std::string path = Path("replaced");
    auto first = CreatePipe(path);
    ASSERT_FALSE(first.err);
    auto second = CreatePipe(path);  // a restart takes the path over
    ASSERT_FALSE(second.err);
    first.value->Close();
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    second.value->Close();
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST_F(NamedPipes, PeersOfOtherUsersAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    const std::string path = Path("guarded");
    auto [listener, err] = CreatePipe(path);
    ASSERT_FALSE(err);
    // Open the socket and its folder up so that the check on the peer is what refuses.
    ::chmod(dir_.c_str(), 0755);
    ::chmod(path.c_str(), 0777);
    std::atomic<uid_t> refusedUid{0};
    listener->SetRefusedPeerHook([&](uid_t uid, pid_t) { refusedUid = uid; });
    Result<std::shared_ptr<Conn>> accepted;
    std::thread t([&] { accepted = listener->Accept(); });

    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
        char b;
        // The server drops us: end of stream (or a reset), never data.
        ssize_t k = ::read(fd, &b, 1);
        ::_exit(k <= 0 ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(refusedUid.load(), 65534u);

    // Our own user is served.
    auto [mine, derr] = DialPipe(path, 2s);
    ASSERT_FALSE(derr);
    t.join();
    ASSERT_FALSE(accepted.err) << accepted.err.Text();
    EXPECT_EQ(accepted.value->PeerUid(), 0u);
}

TEST_F(NamedPipes, ReadTimeout) {
    auto [listener, err] = CreatePipe(Path("slow"));
    ASSERT_FALSE(err);
    auto [conn, derr] = DialPipe(listener->Path(), 1s);
    ASSERT_FALSE(derr);
    auto [peer, aerr] = listener->Accept();
    ASSERT_FALSE(aerr);
    ASSERT_FALSE(peer->SetReadTimeout(50ms));
    char b;
    auto r = peer->Read(&b, 1);
    EXPECT_TRUE(r.err.Contains("i/o timeout"));
}

}  // namespace
}  // namespace keelkit::namedpipes
