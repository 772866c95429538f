/*
 * Runs real unix-domain sockets in a fresh temporary directory and checks how listeners, dialled
 * connections and deadlines behave at their edges. Most tests take one path: CreatePipe in that
 * directory, DialPipe to it, Accept, then a check on the bytes or the error. Peers that must be
 * another process or user are forked children, and those that listen report over a pipe once they
 * do, so the parent never dials too early. Results set in a thread are read after its join or
 * through a future or an atomic. The last two tests need no directory and work on a socketpair.
 */
#include "keelkit/namedpipes/namedpipes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "keelkit/plugin/protocol/http/http.h"

namespace keelkit::namedpipes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test its own directory, so that socket names cannot collide. The short /tmp prefix
// matters too, because the whole path has to fit into `sun_path`.
class NamedPipes : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X's in place, which is why this is a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/ipcpXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // Locals of the test body are destroyed before this runs, so its listeners are already gone
    // when the directory is removed.
    void TearDown() override { fs::remove_all(dir_); }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string dir_;
};

// Returns the file type bits together with the permissions, hence the 0777 mask in the callers:
// 0140600 & 0777 is 0600. It uses lstat, so a symlink would be reported as itself. If lstat fails
// the zeroed struct yields 0, which is no socket.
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

    // The listener exists before this thread starts, so the dial below may run ahead of Accept:
    // the kernel queues the connection. An ASSERT in the lambda records a failure but returns from
    // the lambda only.
    std::thread serverTask([&] {
        auto [conn, aerr] = listener->Accept();
        ASSERT_FALSE(aerr) << aerr.Text();
        EXPECT_EQ(conn->PeerUid(), ::geteuid());
        protocol::http::ServerHTTPFactory sf;
        // One connection is passed twice because a Conn is both the Reader and the Writer.
        auto server = sf.GetServer(conn, conn);
        (void)server->RegisterRoutes({{"/version", nullptr}});
        auto [req, rerr] = server->ReceiveRequest();
        ASSERT_FALSE(rerr) << rerr.Text();
        EXPECT_TRUE(req.Route);
        auto body = protocol::ReadAll(*req.Body);
        protocol::Response res = protocol::NewResponse();
        // The id is copied by hand from the request header to the response, so the client's check
        // for "tx-42" covers the way there and back.
        res.TransactionID = req.Headers.GetKeyValue("X-Request-Id");
        res.Body = protocol::NewBody("echo:" + body.value);
        EXPECT_FALSE(server->SendResponse(res));
        (void)conn->Close();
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
    // Joined before the ASSERT below, since a failing ASSERT returns at once and destroying a
    // joinable thread would terminate the process.
    serverTask.join();
    ASSERT_FALSE(rerr) << rerr.Text();
    EXPECT_EQ(res.Status, 200);
    EXPECT_EQ(res.TransactionID, "tx-42");
    EXPECT_EQ(protocol::ReadAll(*res.Body).value, "echo:ping");

    EXPECT_FALSE(listener->Close());
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

// Closing a bound socket does not unlink its file, which is how the stale file arises. It is given
// mode 0777 so that the 0600 found later cannot have been carried over from it. The filled-in
// PipeConfig must make no difference.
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
    // No Accept is needed here: a connect to a unix stream socket completes once it is queued on
    // the listener.
    auto [conn, derr] = DialPipe(path);
    EXPECT_FALSE(derr) << derr.Text();
}

TEST_F(NamedPipes, ASocketAnotherProcessListensOnIsLeftAlone) {
    const std::string path = Path("taken");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // Another process, serving the path, as a second copy of a program would find it.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        // Leaves with _exit so that the child never returns into the test framework or runs the
        // parent's exit handlers.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
        if (::listen(fd, 4) != 0) ::_exit(2);
        (void)!::write(ready[1], "x", 1);
        // Serves one connection after another until it is killed, so the child is still there for
        // the dial and the raw connect that follow the failed CreatePipe.
        for (;;) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c >= 0) {
                (void)!::send(c, "mine", 4, MSG_NOSIGNAL);
                ::close(c);
            }
        }
    }
    ::close(ready[1]);
    char b;
    // The child writes its byte only after listen has succeeded. With the parent's own write end
    // closed, a child that exits early makes this read return 0, and the test fails instead of
    // blocking.
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    ::close(ready[0]);

    auto [listener, err] = CreatePipe(path);
    EXPECT_TRUE(err);
    EXPECT_TRUE(err.Contains("another process listens")) << err.Text();
    EXPECT_FALSE(listener);

    // The other process still serves its socket.
    auto [conn, derr] = DialPipe(path, 2s);
    ASSERT_FALSE(derr) << derr.Text();
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Two seconds for the raw read, so that a server that no longer answers gives a failed check
    // and not a hang.
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char got[4] = {};
    EXPECT_EQ(::read(fd, got, 4), 4);
    EXPECT_EQ(std::string(got, 4), "mine");
    ::close(fd);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Once it is gone its socket file is stale and is taken over.
    auto again = CreatePipe(path);
    // waitpid has returned, so the child's descriptors are closed and nobody listens on the path
    // any more.
    EXPECT_FALSE(again.err) << again.err.Text();
}

TEST_F(NamedPipes, OtherFilesAtThePathAreLeftAlone) {
    const std::string file = Path("regular");
    std::ofstream(file) << "keep me";
    const std::string dir = Path("directory");
    fs::create_directory(dir);
    const std::string link = Path("link");
    fs::create_symlink(file, link);
    // The link points at the regular file, so this row also shows that a link is neither followed
    // nor removed.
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
    // Directory (15 characters), slash and name make 136 characters, more than the 108 bytes of
    // `sun_path` on Linux.
    auto tooLong = CreatePipe(Path(std::string(120, 'x')));
    EXPECT_TRUE(tooLong.err);
    auto noDir = CreatePipe(Path("missing/sock"));
    EXPECT_TRUE(noDir.err);
    // Tried with a limit and without one: in both forms a missing socket is an error, not
    // something to wait for.
    auto none = DialPipe(Path("nobody-listens"), 200ms);
    EXPECT_TRUE(none.err);
    auto noneBlocking = DialPipe(Path("nobody-listens"));
    EXPECT_TRUE(noneBlocking.err);
}

TEST_F(NamedPipes, CloseStopsAWaitingAccept) {
    auto [listener, err] = CreatePipe(Path("closing"));
    ASSERT_FALSE(err);
    Error acceptErr;
    // Close may run before this thread reaches Accept or while it waits there; both orders have to
    // end in the same error.
    std::thread t([&] { acceptErr = listener->Accept().err; });
    EXPECT_FALSE(listener->Close());
    t.join();
    EXPECT_TRUE(acceptErr.Contains("listener closed"));
    EXPECT_FALSE(listener->Close());  // twice is fine
}

// Here the first listener belongs to the same process, and the path may be taken over, unlike a
// path that another process serves. The path then names the second listener's file, so closing the
// first must not unlink it.
TEST_F(NamedPipes, ListenerCloseKeepsAReplacementSocket) {
    const std::string path = Path("replaced");
    auto first = CreatePipe(path);
    ASSERT_FALSE(first.err);
    auto second = CreatePipe(path);  // a restart takes the path over
    ASSERT_FALSE(second.err);
    (void)first.value->Close();
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    (void)second.value->Close();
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
    // Atomic because the hook runs in the accepting thread. It starts at 0, which differs from the
    // expected 65534, so a hook that is never called fails the check.
    std::atomic<uid_t> refusedUid{0};
    // Set before the accepting thread starts, since the hook is stored without a lock.
    listener->SetRefusedPeerHook([&](uid_t uid, pid_t) { refusedUid = uid; });
    Result<std::shared_ptr<Conn>> accepted;
    std::thread t([&] { accepted = listener->Accept(); });

    pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user id is dropped, the process may no longer change its
        // group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        // The connect itself succeeds, as the kernel completes it before the server looks at the
        // peer; the refusal shows only in the read that follows.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
        char b;
        // The server drops us: end of stream (or a reset), never data.
        ssize_t k = ::read(fd, &b, 1);
        ::_exit(k <= 0 ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The code tells which step went wrong: 10 for changing the user, 11 for the connect, 12 for
    // receiving data.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(refusedUid.load(), 65534u);

    // Our own user is served.
    auto [mine, derr] = DialPipe(path, 2s);
    ASSERT_FALSE(derr);
    // The thread makes a single Accept call, which has to pass over the refused peer and return
    // this one. `accepted` is read only after the join.
    t.join();
    ASSERT_FALSE(accepted.err) << accepted.err.Text();
    EXPECT_EQ(accepted.value->PeerUid(), 0u);
}

TEST_F(NamedPipes, ADialledConnectionNamesTheListenersUser) {
    const std::string path = Path("ours");
    auto [listener, err] = CreatePipe(path);
    ASSERT_FALSE(err);
    auto [mine, derr] = DialPipe(path, 2s);
    ASSERT_FALSE(derr);
    // Nobody has called Accept yet: the credentials are those of the listening side and are known
    // as soon as the dial succeeds.
    EXPECT_EQ(mine->PeerUid(), ::geteuid());
    EXPECT_TRUE(mine->PeerTrusted());
    // The rest needs root to become another user. Without it the checks above still count, so the
    // test returns instead of being skipped.
    if (::geteuid() != 0) return;

    // A socket that a process of another user listens on is not trusted.
    const std::string theirs = Path("theirs");
    ::chmod(dir_.c_str(), 0777);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, theirs.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
        if (::listen(fd, 4) != 0) ::_exit(12);
        (void)!::write(ready[1], "r", 1);
        ::pause();
        ::_exit(0);
    }
    char b;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    // The dial is expected to succeed although another user listens: DialPipe only records who the
    // peer is, and the caller decides.
    auto [other, oerr] = DialPipe(theirs, 2s);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_FALSE(oerr) << oerr.Text();
    // The child is already dead; the connection answers from the uid it stored.
    EXPECT_EQ(other->PeerUid(), 65534u);
    EXPECT_FALSE(other->PeerTrusted());
}

TEST_F(NamedPipes, CloseWakesACallWaitingOnTheConnection) {
    // One task waits for bytes that never come; another closes the
    // connection (a shutdown). The waiting read returns at once, the peer
    // reads the end of the stream, and the descriptor is released.
    auto [listener, err] = CreatePipe(Path("wake"));
    ASSERT_FALSE(err);
    auto [dialer, derr] = DialPipe(listener->Path(), 1s);
    ASSERT_FALSE(derr) << derr.Text();
    auto [conn, aerr] = listener->Accept();
    ASSERT_FALSE(aerr);
    ASSERT_FALSE(conn->SetReadTimeout(30s));  // only so that a failing test ends
    // Keeps the number, because Fd() gives -1 after Close and the test still has to ask the kernel
    // about the old descriptor.
    const int fd = conn->Fd();
    ASSERT_GE(fd, 0);

    // A future can be waited on with a limit, which a join cannot, so a read that never wakes is
    // reported as a failure.
    std::promise<Result<std::size_t>> done;
    auto got = done.get_future();
    std::atomic<pid_t> tid{0};
    std::thread reader([&, c = conn] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        char b;
        done.set_value(c->Read(&b, 1));
    });
    // Wait (with a deadline) until the reader sleeps in its read.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    bool sleeping = false;
    while (!sleeping && std::chrono::steady_clock::now() < deadline) {
        if (tid != 0) {
            std::ifstream stat("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
            std::string all((std::istreambuf_iterator<char>(stat)), {});
            // The line reads "tid (name) state ...", and the name may itself hold spaces or
            // parentheses, so the last ')' is the one that counts. In "4242 (a b) S 1" it is at
            // index 9 and the state at 11. An empty or cut-off line counts as not sleeping.
            auto close = all.rfind(')');
            sleeping =
                close != std::string::npos && all.size() > close + 2 && all[close + 2] == 'S';
        }
        if (!sleeping) std::this_thread::yield();
    }
    ASSERT_TRUE(sleeping);
    EXPECT_FALSE(conn->Close());
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready) << "a closed connection kept waiting";
    reader.join();
    auto r = got.get();
    // Only the byte count is checked; whether the woken read also carries an error is left open.
    EXPECT_EQ(r.value, 0u);

    char b;
    auto peer = dialer->Read(&b, 1);
    EXPECT_FALSE(peer.err) << peer.err.Text();
    EXPECT_EQ(peer.value, 0u);  // end of stream

    EXPECT_EQ(conn->Fd(), -1);
    // fcntl fails on a number that is not open. This works because the test opens nothing after
    // Close that could be given the same number.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // released, not leaked
    EXPECT_TRUE(conn->Read(&b, 1).err.Contains("closed connection"));
    EXPECT_TRUE(conn->Write("x").Contains("closed connection"));
    EXPECT_FALSE(conn->Close());  // twice is fine
}

TEST_F(NamedPipes, DialTimeouts) {
    auto [listener, err] = CreatePipe(Path("dial"));
    ASSERT_FALSE(err);
    std::ofstream(Path("plain")) << "not a socket";
    struct Case {
        std::string path;
        std::optional<std::chrono::milliseconds> timeout;
        std::string error;  // empty: connected
    };
    // A missing path and a plain file fail differently: the first has no entry to connect to, the
    // second has one that nobody listens on.
    const Case cases[] = {
        {listener->Path(), std::nullopt, ""},
        {listener->Path(), 0ms, ""},  // zero waits as long as the connect takes
        {listener->Path(), 500ms, ""},
        {Path("missing"), std::nullopt, "No such file or directory"},
        {Path("missing"), 0ms, "No such file or directory"},
        {Path("missing"), 500ms, "No such file or directory"},
        {Path("plain"), 500ms, "Connection refused"},
        {dir_ + "/" + std::string(120, 'x'), 500ms, "invalid length"},
    };
    for (const auto& c : cases) {
        auto [conn, derr] = DialPipe(c.path, c.timeout);
        if (c.error.empty()) {
            ASSERT_FALSE(derr) << c.path << ": " << derr.Text();
            // Each connected row accepts its own connection, so the next row finds the queue empty
            // and `peer` is the other end of this `conn`.
            auto [peer, aerr] = listener->Accept();
            ASSERT_FALSE(aerr);
            ASSERT_FALSE(conn->Write("ping"));
            char buf[4];
            auto r = peer->Read(buf, sizeof buf);
            EXPECT_EQ(std::string(buf, r.value), "ping");
        } else {
            EXPECT_TRUE(derr.Contains(c.error)) << c.path << ": " << derr.Text();
            EXPECT_FALSE(conn);
        }
    }
}

TEST_F(NamedPipes, ReadTimeout) {
    auto [listener, err] = CreatePipe(Path("slow"));
    ASSERT_FALSE(err);
    auto [conn, derr] = DialPipe(listener->Path(), 1s);
    ASSERT_FALSE(derr);
    auto [peer, aerr] = listener->Accept();
    ASSERT_FALSE(aerr);
    // The dialling side stays open and silent, so the read can end neither with data nor with the
    // end of the stream, only by the limit.
    ASSERT_FALSE(peer->SetReadTimeout(50ms));
    char b;
    auto r = peer->Read(&b, 1);
    EXPECT_TRUE(r.err.Contains("i/o timeout"));
}

// One deadline for everything still to come: a peer that sends a byte now
// and then, in time for any per-read limit, is cut off when it passes; so
// is a peer that does not take what we write.
TEST(ConnDeadline, EndsReadsAndWritesHoweverThePeerPacesItsBytes) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The Conn takes over sv[0]; sv[1] stays a bare descriptor that the test closes itself.
    auto conn = std::make_shared<Conn>(sv[0]);
    std::atomic<bool> stop{false};
    std::thread drip([&] {
        while (!stop) {
            (void)::send(sv[1], "x", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(50ms);
        }
    });
    // With a byte every 50 ms this limit would not run out, so only the deadline can end the loop
    // below.
    ASSERT_FALSE(conn->SetReadTimeout(1s));
    const auto start = std::chrono::steady_clock::now();
    conn->SetDeadline(start + 500ms);
    Error err;
    char buf[16];
    while (!err) {
        auto k = conn->Read(buf, sizeof buf);
        err = k.err;
        // Stops the loop if the deadline is ignored, as the dripping bytes would otherwise keep it
        // going.
        ASSERT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
    EXPECT_EQ(err.Text(), "read: i/o timeout");
    // The lower bound leaves 10 ms of slack below the 500 ms deadline.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 490ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    stop = true;
    drip.join();

    // Nobody reads the other end: the write ends at the deadline.
    conn->SetDeadline(std::chrono::steady_clock::now() + 300ms);
    // 8 MiB is meant to exceed what the socket buffers hold, so the write has to wait for a
    // reader. The new deadline also has to replace the one that has already passed.
    EXPECT_EQ(conn->Write(std::string(8u << 20, 'w')).Text(), "write: i/o timeout");
    (void)conn->Close();
    ::close(sv[1]);
}

// The "closed connection" errors are process-wide constants: a task still
// reading a closed connection while the process exits must not find them
// destroyed (the address sanitizer build reports a use after free).
TEST(ConnClosedErrors, OutliveTheProcessExit) {
    // The block runs in a child process, so its exits do not end the test program. Code 2 means no
    // socketpair, 3 a wrong error text. std::exit destroys static objects while the detached
    // thread is still reading, which is the moment under test.
    EXPECT_EXIT(
        {
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) ::_exit(2);
            auto conn = std::make_shared<Conn>(sv[0]);
            (void)conn->Close();
            std::atomic<bool> running{false};
            std::thread([conn, &running] {
                char b;
                // The thread holds its own reference to the connection. `running` is captured by
                // reference and stays valid, since std::exit does not unwind the stack it lives
                // on.
                for (;;) {
                    auto r = conn->Read(&b, 1);
                    if (r.err.Text() != "read on closed connection") ::_exit(3);
                    running = true;
                }
            }).detach();
            while (!running) std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace keelkit::namedpipes
