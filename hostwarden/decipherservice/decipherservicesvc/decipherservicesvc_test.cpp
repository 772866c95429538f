/*
 * Tests the socket path rule on its own and then a running decipher service through its real unix
 * socket. The fixture points the root prefix at a temporary directory, publishes a fresh RSA pair
 * in the process-wide model values and starts a service, so each test begins with a listening
 * socket and its own keys. Well-formed requests go through curl, with openssl making the cipher
 * texts; malformed, slow or idle peers write to the socket directly. Replies are checked together
 * with the captured log. Several tests depend on elapsed time: their pauses let one connection be
 * taken up before the next arrives.
 */
#include "hostwarden/decipherservice/decipherservicesvc/decipherservicesvc.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "hostwarden/conf/conf.h"
#include "keelkit/cryptomgr/cryptomgr.h"
#include "keelkit/platform/process.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::decipherservice::decipherservicesvc {
namespace {

using namespace std::chrono_literals;

// Only the exact type "Velmora" leaves the name bare; "velmora" already gets a prefix. Both inputs
// are checked: a product type of "../x" is refused even though the name beside it is fine.
TEST(SocketPathTest, NameAndProductTypeMakeThePathAndNothingElseDoes) {
    testutil::TempRoot root;
    root.UseAsRoot();
    struct Case {
        std::string name, product, want;  // want "" = refused
    } cases[] = {
        {"decipher-service-channel", "Velmora", "/tmp/decipher-service-channel"},
        {"decipher-service-channel", "Corvistella", "/tmp/corvistella-decipher-service-channel"},
        {"decipher-service-channel", "velmora",
         "/tmp/velmora-decipher-service-channel"},  // exact match only
        {"../etc/x", "Velmora", ""},
        {"a/b", "Velmora", ""},
        {"..", "Velmora", ""},
        {"", "Velmora", ""},
        {"chan", "../x", ""},
    };
    for (const auto& c : cases) {
        auto p = SocketPath(c.name, c.product);
        // A keelkit error converts to true when there is one, so EXPECT_TRUE on it means the call
        // had to fail. The same reading holds for the Init and Stop checks further down.
        if (c.want.empty()) {
            EXPECT_TRUE(p.err) << c.name << " " << c.product;
        } else {
            ASSERT_FALSE(p.err) << p.err.Text();
            EXPECT_EQ(p.value, root.Abs(c.want));
        }
    }
}

// A status of 0 means that no HTTP reply came back.
struct Exchange {
    int status = 0;
    std::string headers;
    std::string body;
};

class DecipherServiceTest : public ::testing::Test {
  protected:
    // The order matters: the root prefix and its "/tmp" must exist before Init creates the socket
    // there, and the log capture and both keys are in place before the service can take its first
    // request.
    void SetUp() override {
        root.UseAsRoot();
        root.MakeDir("/tmp");
        log = testutil::CaptureLog();
        auto mgr = keelkit::cryptomgr::GetRSA({"0123456789abcdef"});
        ASSERT_FALSE(mgr->GenerateKeys());
        model::AgentKeys keys{mgr->EncodePrivateKey().value, mgr->EncodePublicKey().value};
        model::AgentCryptoMgr.Set(mgr);
        model::AgentKey.Set(keys);
        // openssl takes the public key from a file, so the key the service's private half belongs
        // to is written out here.
        publicKeyFile = root.WriteFile("/work/pub.pem", keys.PublicKey);
        svc = std::make_shared<DecipherService>(std::make_shared<keelkit::namedpipes::pipeServer>(),
                                                keelkit::logger::Get());
        ASSERT_FALSE(svc->Init());
        path = model::SvrPipeName.Get();
    }
    void TearDown() override {
        // The service goes first, while the keys it opens data with are still set. After a test
        // that already dropped it, this reset does nothing.
        svc.reset();
        model::AgentCryptoMgr.Set(nullptr);
        model::AgentKey.Set({});
    }

    // Fails the test if the program cannot be run, but leaves the exit status to the caller.
    // EXPECT is used because ASSERT needs a function returning void.
    keelkit::platform::ProcessResult Run(std::vector<std::string> argv) {
        keelkit::platform::ProcessSpec cmdSpec;
        cmdSpec.argv = std::move(argv);
        cmdSpec.timeout = 30s;
        auto res = keelkit::platform::RunProcess(cmdSpec);
        EXPECT_FALSE(res.err) << res.err.Text();
        return res.value;
    }

    // One request through curl; the body (if any) from a file.
    Exchange Curl(const std::string& target, const std::string* body = nullptr,
                  const std::string& requestID = "") {
        // curl writes headers and body to separate files, so its standard output holds nothing but
        // the status code. Its limit of 20 s lies below the 30 s in Run, so curl gives up by
        // itself before it is killed.
        std::vector<std::string> argv{"curl",
                                      "-s",
                                      "-S",
                                      "--max-time",
                                      "20",
                                      "--unix-socket",
                                      path,
                                      "-D",
                                      root.Abs("/work/h"),
                                      "-o",
                                      root.Abs("/work/b"),
                                      "-w",
                                      "%{http_code}"};
        // Given a body, curl sends a POST, and --data-binary keeps line ends that plain --data
        // would strip. Without one it sends a GET.
        if (body) {
            root.WriteFile("/work/in", *body);
            argv.insert(argv.end(), {"--data-binary", "@" + root.Abs("/work/in")});
        }
        if (!requestID.empty()) argv.insert(argv.end(), {"-H", "X-Request-Id: " + requestID});
        // The host only fills the Host header; the connection goes to the socket named by
        // --unix-socket.
        argv.push_back("http://localhost" + target);
        auto r = Run(argv);
        Exchange e;
        // curl prints 000 when no reply arrived, which becomes 0 here.
        e.status = std::atoi(r.out.c_str());
        e.headers = root.ReadFile("/work/h");
        e.body = root.ReadFile("/work/b");
        return e;
    }

    // Base64 of `plain` encrypted by openssl with the agent's public key.
    std::string OpensslEncrypt(const std::string& plain) {
        root.WriteFile("/work/plain", plain);
        // Hash and MGF1 are both set to SHA-256, since openssl's OAEP default is SHA-1 and the
        // service could not open that. The text must fit one RSA block: the modulus size less 66
        // bytes (two 32-byte hashes and 2).
        auto enc = Run({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", publicKeyFile,
                        "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256",
                        "-pkeyopt", "rsa_mgf1_md:sha256", "-in", root.Abs("/work/plain"), "-out",
                        root.Abs("/work/cipher")});
        EXPECT_TRUE(enc.Success()) << enc.err;
        // -A puts the Base64 on a single line without line breaks.
        auto b64 = Run({"openssl", "base64", "-A", "-in", root.Abs("/work/cipher")});
        EXPECT_TRUE(b64.Success()) << b64.err;
        return b64.out;
    }

    // Raw bytes to the socket; everything the service answers.
    std::string Raw(const std::string& bytes) {
        // Sends bytes that curl would refuse or correct. Reading to the end works as the service
        // closes after one reply; a reset or timeout also ends the loop and keeps what came
        // before.
        auto conn = keelkit::namedpipes::DialPipe(path, 5s);
        EXPECT_FALSE(conn.err);
        if (conn.err) return {};
        (void)conn.value->SetReadTimeout(20s);
        (void)conn.value->Write(bytes);
        std::string out;
        char buf[4096];
        for (;;) {
            auto k = conn.value->Read(buf, sizeof buf);
            if (k.err || k.value == 0) break;
            out.append(buf, k.value);
        }
        return out;
    }

    // Declared first and so destroyed last, after the service whose socket lies in it.
    testutil::TempRoot root;
    std::shared_ptr<testutil::LogCapture> log;
    std::shared_ptr<DecipherService> svc;
    // A copy taken after Init, so tests can still look at the path once the service has stopped.
    std::string path;
    std::string publicKeyFile;
};

TEST_F(DecipherServiceTest, TheSocketIsOwnerOnlyAtTheConfiguredPath) {
    EXPECT_EQ(path, root.Abs("/tmp/decipher-service-channel"));
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a socket would not pass the next check.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DecipherServiceTest, HandshakeAnswersWithAnEmptyOK) {
    auto e = Curl("/handshake");
    EXPECT_EQ(e.status, 200) << e.headers;
    EXPECT_EQ(e.body, "");
}

TEST_F(DecipherServiceTest, DataEncryptedByOpensslComesBackAsPlainText) {
    // The blanks and the line end show that the plain text comes back byte for byte, not trimmed.
    const std::string secret = "s3cr3t-Pa55word with blanks\nand a second line";
    std::string cipher = OpensslEncrypt(secret);
    auto e = Curl("/data", &cipher, "txn-42");
    EXPECT_EQ(e.status, 200) << e.headers << e.body;
    EXPECT_EQ(e.body, secret);
    EXPECT_NE(e.headers.find("X-Request-Id: txn-42"), std::string::npos) << e.headers;
    EXPECT_EQ(log->Count(secret), 0) << "the plain text reached the log";
}

TEST_F(DecipherServiceTest, RequestsThatCannotBeServedGetThe404Or500Replies) {
    std::string notBase64 = "%%% not base64 %%%";
    std::string wrongKey;
    {
        auto other = keelkit::cryptomgr::GetRSA({"0123456789abcdef"});
        ASSERT_FALSE(other->GenerateKeys());
        // Encrypted for a second key pair, while the service still holds the first pair's private
        // key, so the OAEP check fails on opening.
        wrongKey = other->Encrypt("x", other->EncodePublicKey().value).value;
    }
    struct Case {
        const char* why;
        std::string target;
        // Null sends no body at all, which the service reads as an empty one; for "/data" that is
        // still an error.
        std::string* body;
        int status;
    } cases[] = {
        {"unknown path", "/other", nullptr, 404},
        {"body that is not Base64", "/data", &notBase64, 500},
        {"made for another key", "/data", &wrongKey, 500},
        {"no body at all", "/data", nullptr, 500},
    };
    for (const auto& c : cases) {
        auto e = Curl(c.target, c.body);
        EXPECT_EQ(e.status, c.status) << c.why;
        if (c.status == 500) {
            EXPECT_NE(e.headers.find("Halvern-Plugin-Error-Code:"), std::string::npos) << c.why;
        }
    }
}

TEST_F(DecipherServiceTest, OversizedAndMalformedRequestsGet500AndTheServiceGoesOn) {
    struct Case {
        const char* why;
        // Each request breaks a different rule. The declared 99999999 bytes exceed the body limit
        // of 1048576. The 20000-character header exceeds the line limit of 16384 but stays below
        // the 65536 of the whole block, so it is the line limit that applies.
        std::string bytes;
    } cases[] = {
        {"declared body over the limit",
         "POST /data HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\nabc"},
        {"not an HTTP request", "GARBAGE\r\n\r\n"},
        {"header line over the limit",
         "POST /data HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n"},
        {"bad content length", "POST /data HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
    };
    for (const auto& c : cases) {
        std::string reply = Raw(c.bytes);
        // rfind from position 0 can match only at the start, which makes it a prefix test.
        EXPECT_EQ(reply.rfind("HTTP/1.1 500", 0), 0u) << c.why << ": " << reply;
        EXPECT_NE(reply.find("Halvern-Plugin-Error-Code:"), std::string::npos) << c.why;
    }
    // One good request at the end shows that none of the bad ones ended the serving task.
    EXPECT_EQ(Curl("/handshake").status, 200);
}

TEST_F(DecipherServiceTest, APeerOfAnotherUserIsDisconnectedUnanswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Open the way to the socket so that only the peer check can refuse.
    ASSERT_EQ(::chmod(root.Dir().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(root.Abs("/tmp").c_str(), 0755), 0);
    // Connecting to a unix socket needs write permission on it, which 0600 denies to other users.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The service's threads are running, and a lock one of them holds would stay locked in the
    // child. So the child keeps to plain system calls and leaves through _exit, and the user was
    // looked up before the fork.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        // The letter sent back tells where the child ended: E if it could not change user, C if it
        // could not connect, otherwise A or R.
        char result = 'E';
        // The group changes first; once the user is no longer root, setgid would be denied.
        if (::setgid(nobody->pw_gid) == 0 && ::setuid(nobody->pw_uid) == 0) {
            int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
            if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                result = 'C';
            } else {
                const char req[] = "GET /handshake HTTP/1.1\r\nHost: x\r\n\r\n";
                // The service may have closed already. Without MSG_NOSIGNAL the SIGPIPE would kill
                // the child before it reports its letter.
                [[maybe_unused]] auto w = ::send(s, req, sizeof req - 1, MSG_NOSIGNAL);
                timeval tv{20, 0};
                ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                char buf[64];
                ssize_t k = ::recv(s, buf, sizeof buf, 0);
                // End of stream, a reset and the 20 s timeout all count as R; the log line checked
                // below ties the result to the peer check.
                result = k > 0 ? 'A' : 'R';  // answered / refused
            }
        }
        [[maybe_unused]] auto w = ::write(fds[1], &result, 1);
        ::_exit(0);
    }
    ::close(fds[1]);
    char result = 0;
    // Blocks until the child reports. The parent has closed its own write end, so a child that
    // dies early gives end of file here and not a hang.
    ASSERT_EQ(::read(fds[0], &result, 1), 1);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(result, 'R');
    // The log line comes from another thread and may follow the disconnect, hence the wait.
    ASSERT_TRUE(testutil::WaitUntil([&] { return log->Count("refused a peer of user") == 1; }))
        << log->Text();
    EXPECT_EQ(Curl("/handshake").status, 200) << "our own user is still served";
}

TEST_F(DecipherServiceTest, TwoClientsAtOnceAreBothAnswered) {
    Exchange a, b;
    auto slow = keelkit::namedpipes::DialPipe(path, 5s);  // holds the service a moment
    ASSERT_FALSE(slow.err);
    std::thread ta([&] { a = Curl("/handshake"); });
    std::thread tb([&] {
        // Reduces the raw reply to a status, 404 or 0. Each thread fills its own Exchange, read
        // only after the joins.
        b = Raw("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 404", 0) == 0
                ? Exchange{404, {}, {}}
                : Exchange{};
    });
    (void)slow.value->Write("GET /handshake HTTP/1.1\r\nHost: x\r\n\r\n");
    ta.join();
    tb.join();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(b.status, 404);
}

// A peer that sends its request one byte at a time, slower than any sane
// client and fast enough for every per-read limit.
class Dripper {
  public:
    Dripper(const std::string& path, std::chrono::milliseconds every) {
        auto c = keelkit::namedpipes::DialPipe(path, 5s);
        EXPECT_FALSE(c.err);
        conn_ = c.value;
        // Started in the constructor body, when all members exist: m_, cv_ and done_ are declared
        // after thread_ and would not be ready in its initializer.
        thread_ = std::thread([this, every] {
            // 4141 bytes in all: at 100 ms each, about 414 s, far past the deadline of 5 s. The
            // padded line stays under the 16384 limit, so only time can end the exchange.
            const std::string request =
                "GET /handshake HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(4096, 'p') +
                "\r\n\r\n";
            for (char ch : request) {
                {
                    std::unique_lock lock(m_);
                    // A timed wait paces the bytes yet lets Stop end the thread at once. The lock
                    // is released before the write, so a blocked write never keeps Stop from
                    // setting done_.
                    if (cv_.wait_for(lock, every, [&] { return done_; })) return;
                }
                if (conn_->Write(std::string(1, ch))) return;
            }
        });
    }
    ~Dripper() { Stop(); }
    // May be called again, as the destructor does: a joined thread is no longer joinable. The join
    // comes before the close, so the thread never writes to a connection closed here.
    void Stop() {
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (conn_) (void)conn_->Close();
    }
    // Everything the service sent until it closed (or `limit` passed).
    std::string Answer(std::chrono::milliseconds limit) {
        (void)conn_->SetReadTimeout(limit);
        std::string out;
        char buf[4096];
        for (;;) {
            auto k = conn_->Read(buf, sizeof buf);
            if (k.err || k.value == 0) break;
            out.append(buf, k.value);
        }
        return out;
    }

  private:
    std::shared_ptr<keelkit::namedpipes::Conn> conn_;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    // Guarded by m_; set once and never cleared.
    bool done_ = false;
};

// One deadline for the whole exchange: a dripping peer is cut off after it
// and a handshake that came meanwhile is served right after.
TEST_F(DecipherServiceTest, ADrippingPeerHoldsTheServiceOneDeadlineAtMost) {
    // Taken before the drip connects, so the 8 s bound below covers its whole deadline of 5 s plus
    // 3 s for the handshake queued behind it.
    const auto start = std::chrono::steady_clock::now();
    Dripper drip(path, 100ms);
    std::this_thread::sleep_for(200ms);  // the drip is being served
    Exchange e = Curl("/handshake");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(e.status, 200);
    EXPECT_LT(took, kRequestDeadline + 3s);
    EXPECT_NE(drip.Answer(2s).find(" 500 "), std::string::npos) << "the peer learns why";
    EXPECT_GE(log->Count("i/o timeout"), 1) << log->Text();
}

// Connections beyond the bound are turned away at once, and the service
// still answers once the idle ones are gone.
TEST_F(DecipherServiceTest, PeersBeyondTheWaitingBoundGet503AtOnce) {
    std::vector<std::shared_ptr<keelkit::namedpipes::Conn>> idle;
    // Nine connections: one being served and eight waiting, which fills the queue exactly. The
    // pause after the first lets it leave the queue; otherwise it could still take a waiting place
    // and the ninth be turned away.
    for (std::size_t i = 0; i < kMaxWaitingConnections + 1; ++i) {
        auto c = keelkit::namedpipes::DialPipe(path, 5s);
        ASSERT_FALSE(c.err);
        idle.push_back(c.value);
        // The first one is being served, the others wait.
        if (i == 0) std::this_thread::sleep_for(300ms);
    }
    std::this_thread::sleep_for(300ms);  // all of them accepted and queued
    const auto start = std::chrono::steady_clock::now();
    std::string answer = Raw("GET /handshake HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    // Well under the 5 s deadline, so the 503 cannot come from waiting until the first idle peer
    // timed out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // Exactly one refusal also shows that none of the nine idle connections was turned away.
    EXPECT_EQ(log->Count("Data service pipe busy"), 1) << log->Text();
    for (auto& c : idle) (void)c->Close();
    // Retried because the service first has to work through the closed connections, and a
    // handshake may be refused while the queue is still full.
    ASSERT_TRUE(testutil::WaitUntil([&] { return Curl("/handshake").status == 200; }, 10s));
}

// Stop ends the exchange under way: the service and its tasks are gone
// within a second although a peer is still sending.
TEST_F(DecipherServiceTest, StopClosesTheConnectionBeingServed) {
    // The first is being served and the second waits in the queue, so Stop has to close both
    // kinds.
    Dripper drip(path, 100ms);
    Dripper waiting(path, 100ms);
    std::this_thread::sleep_for(300ms);
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
    // Stop runs on its own thread so that a hang shows as a failed wait and does not block the
    // test. The main thread leaves svc alone until the join.
    std::thread stopper([&] {
        (void)svc->Stop();
        svc.reset();  // the service and both of its tasks are gone
        std::lock_guard lock(m);
        stopped = true;
        cv.notify_all();
    });
    {
        std::unique_lock lock(m);
        // 1 s is well short of what remains of the drip's 5 s deadline, so only Stop can have
        // ended the exchange. EXPECT lets the test go on to the join; returning with stopper still
        // joinable would terminate the process.
        EXPECT_TRUE(cv.wait_for(lock, 1s, [&] { return stopped; }))
            << "still serving a peer after the stop";
    }
    drip.Stop();  // lets a service that waits for its peers end all the same
    waiting.Stop();
    stopper.join();
}

TEST_F(DecipherServiceTest, AfterStopTheSocketIsGoneAndConnectionsAreRefused) {
    EXPECT_FALSE(svc->Stop());
    struct stat st {};
    // Stop must have removed the socket file itself, not just closed the listener.
    EXPECT_NE(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(keelkit::namedpipes::DialPipe(path, 2s).err);
    EXPECT_FALSE(svc->Stop()) << "a second stop is harmless";
    EXPECT_TRUE(svc->Init()) << "a stopped service does not start again";
}

TEST_F(DecipherServiceTest, AFileThatIsNotASocketAtThePathIsLeftAloneAndInitFails) {
    (void)svc->Stop();
    std::string other = root.WriteFile("/tmp/decipher-service-channel", "keep me");
    // A new service is needed, since the stopped one would refuse Init whatever lay at the path.
    auto fresh = std::make_shared<DecipherService>(
        std::make_shared<keelkit::namedpipes::pipeServer>(), keelkit::logger::Get());
    EXPECT_TRUE(fresh->Init());
    EXPECT_EQ(root.ReadFile("/tmp/decipher-service-channel"), "keep me");
}

}  // namespace
}  // namespace hostwarden::decipherservice::decipherservicesvc
