#include "keelkit/exception/exception.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace keelkit::exception {

namespace {

// Texts longer than this are cut when they come back from the resolver.
constexpr std::size_t kMaxText = 1024;
// How long a resolver may take before it is stopped and its frames read "unknown".
constexpr int kResolveTimeoutMs = 10000;
// Resolved frames kept for addresses seen before (the same error is often
// logged again and again); when full, the cache starts over.
constexpr std::size_t kCacheMax = 256;

std::string Demangle(const char* name) {
    if (name == nullptr || *name == '\0') return {};
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    // A name that is not mangled (a plain symbol, or the bare name that the
    // debug information gives) carries no parameters or return type.
    if (status != 0 || !out) return std::string(name);
    std::string text(out.get());
    // Drop the parameter list: "ns::Type::Func(int, std::string const&) const" -> "ns::Type::Func".
    std::size_t end = text.size();
    for (const char* q : {" const", " volatile", " &&", " &", " noexcept"}) {
        std::size_t n = std::strlen(q);
        if (end >= n && text.compare(end - n, n, q) == 0) end -= n;
    }
    if (end > 0 && text[end - 1] == ')') {
        int depth = 0;
        for (std::size_t i = end; i-- > 0;) {
            if (text[i] == ')') ++depth;
            if (text[i] == '(' && --depth == 0) {
                if (i > 0) text.resize(i);
                break;
            }
        }
    }
    // Drop the return type that names of template functions carry:
    // "std::vector<int> ns::Make<int>" -> "ns::Make<int>" (a blank inside
    // brackets or parentheses, or after "operator", is part of the name).
    std::size_t nameStart = 0;
    int nesting = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '<' || c == '(' || c == '[') ++nesting;
        if ((c == '>' || c == ')' || c == ']') && nesting > 0) --nesting;
        if (c == ' ' && nesting == 0 && !(i >= 8 && text.compare(i - 8, 8, "operator") == 0))
            nameStart = i + 1;
    }
    if (nameStart > 0 && nameStart < text.size()) text.erase(0, nameStart);
    return text;
}

// What the debug information of the running program says about one address.
// In the resolver the texts belong to its libbacktrace state.
struct RawFrame {
    const char* function = nullptr;  // from the line tables (may lack namespaces)
    const char* file = nullptr;
    int line = 0;
    const char* symbol = nullptr;  // from the symbol table
};

int OnPcInfo(void* data, std::uintptr_t, const char* filename, int lineno, const char* function) {
    auto* raw = static_cast<RawFrame*>(data);
    if (function == nullptr && filename == nullptr) return 0;
    raw->function = function;
    if (filename != nullptr) {
        raw->file = filename;
        raw->line = lineno;
    }
    return 1;  // the innermost (possibly inlined) function is the one that made the call
}

void OnSymInfo(void* data, std::uintptr_t, const char* symname, std::uintptr_t, std::uintptr_t) {
    static_cast<RawFrame*>(data)->symbol = symname;
}

void OnError(void*, const char*, int) {}

// The reply of the resolver: for every address a function, file, line and
// symbol, each text as a 4-byte length and its bytes, the line as 4 bytes.
constexpr std::size_t kReplyPerFrame =
    3 * (sizeof(std::uint32_t) + kMaxText) + sizeof(std::int32_t);

char* PutText(char* at, const char* text) {
    std::uint32_t n = text == nullptr ? 0 : static_cast<std::uint32_t>(strnlen(text, kMaxText));
    std::memcpy(at, &n, sizeof n);
    if (n > 0) std::memcpy(at + sizeof n, text, n);
    return at + sizeof n + n;
}

// Runs in the resolver (a child made by fork): loads the debug information,
// looks up every address and writes the reply to `fd`. Touches no lock of the
// parent and allocates nothing through malloc: `reply` was made before the fork.
[[noreturn]] void ResolveInChild(int fd, const std::vector<std::uintptr_t>& pcs, char* reply) {
    backtrace_state* state = backtrace_create_state(nullptr, 0, &OnError, nullptr);
    char* at = reply;
    for (std::uintptr_t pc : pcs) {
        RawFrame raw;
        if (state != nullptr && pc != 0) {
            // A return address points after the call; look up the call itself.
            backtrace_pcinfo(state, pc - 1, &OnPcInfo, &OnError, &raw);
            backtrace_syminfo(state, pc - 1, &OnSymInfo, &OnError, &raw);
        }
        at = PutText(at, raw.function);
        at = PutText(at, raw.file);
        std::int32_t line = raw.line;
        std::memcpy(at, &line, sizeof line);
        at += sizeof line;
        at = PutText(at, raw.symbol);
    }
    for (const char* p = reply; p < at;) {
        ssize_t n = ::write(fd, p, static_cast<std::size_t>(at - p));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ::_exit(1);
        p += n;
    }
    ::_exit(0);
}

// Reads the resolver's reply until it closes its end, the reply grows past
// `limit` or the time runs out. True when it closed its end in time.
bool ReadReply(int fd, std::size_t limit, std::string& reply) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kResolveTimeoutMs);
    char chunk[16384];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (reply.size() + static_cast<std::size_t>(n) > limit) return false;
        reply.append(chunk, static_cast<std::size_t>(n));
    }
}

// Reads one text of the reply at `pos`; false when the reply is cut short.
bool TakeText(const std::string& reply, std::size_t& pos, std::string& text) {
    std::uint32_t n = 0;
    if (reply.size() - pos < sizeof n) return false;
    std::memcpy(&n, reply.data() + pos, sizeof n);
    pos += sizeof n;
    if (n > kMaxText || reply.size() - pos < n) return false;
    text.assign(reply, pos, n);
    pos += n;
    return true;
}

// The function name, file and line of a looked-up address.
Frame MakeFrame(const std::string& function, const std::string& file, int line,
                const std::string& symbol) {
    Frame f;
    f.function = Demangle(function.c_str());
    if (f.function.empty()) {
        f.function = Demangle(symbol.c_str());
    } else if (f.function.find("::") == std::string::npos) {
        // The debug information names functions of an unnamed namespace
        // without their namespaces; the symbol table has the full name. It is
        // taken when it names the same function (not the function that
        // another one was inlined into).
        std::string full = Demangle(symbol.c_str());
        if (full.size() > f.function.size() + 2 &&
            full.compare(full.size() - f.function.size() - 2, std::string::npos,
                         "::" + f.function) == 0)
            f.function = std::move(full);
    }
    if (!file.empty()) {
        f.file = file;
        f.line = line;
    }
    return f;
}

// Looks the addresses up in a short-lived child process: loading the debug
// information costs tens of megabytes that the process would otherwise keep
// for the rest of its life, and the child returns them when it exits. `frames`
// gets one frame per address, left empty where nothing was found; false when
// the child could not be run or gave no complete answer.
bool ResolveInHelper(const std::vector<std::uintptr_t>& pcs, std::vector<Frame>& frames) {
    frames.assign(pcs.size(), Frame{});
    const std::size_t limit = pcs.size() * kReplyPerFrame;
    std::vector<char> buffer(limit);  // the child's reply is built here, made before the fork
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ResolveInChild(fds[1], pcs, buffer.data());
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return false;
    }
    std::string reply;
    bool complete = ReadReply(fds[0], limit, reply);
    ::close(fds[0]);
    if (!complete) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    std::size_t pos = 0;
    std::vector<Frame> parsed;
    parsed.reserve(pcs.size());
    for (std::size_t i = 0; i < pcs.size(); ++i) {
        std::string function, file, symbol;
        std::int32_t line = 0;
        if (!TakeText(reply, pos, function) || !TakeText(reply, pos, file)) return false;
        if (reply.size() - pos < sizeof line) return false;
        std::memcpy(&line, reply.data() + pos, sizeof line);
        pos += sizeof line;
        if (!TakeText(reply, pos, symbol)) return false;
        parsed.push_back(MakeFrame(function, file, line, symbol));
    }
    frames = std::move(parsed);
    return true;
}

// The exported symbol around `pc`, when the resolver could not say more.
std::string DynamicSymbolName(std::uintptr_t pc) {
    Dl_info info{};
    if (pc == 0 || ::dladdr(reinterpret_cast<void*>(pc - 1), &info) == 0) return {};
    return Demangle(info.dli_sname);
}

void WriteFrame(std::string& out, const Frame& f) {
    out += "\t\t";
    out += f.function;
    out += "\n\t";
    out += f.file;
    out += ':';
    out += std::to_string(f.line);
    out += '\n';
}

}  // namespace

std::vector<Frame> ResolveFrames(const std::vector<std::uintptr_t>& pcs) {
    // One resolver at a time; the cache is shared by every thread.
    static std::mutex mutex;
    static std::unordered_map<std::uintptr_t, Frame> cache;
    std::lock_guard<std::mutex> lock(mutex);

    std::vector<std::uintptr_t> missing;
    for (std::uintptr_t pc : pcs) {
        if (pc != 0 && !cache.contains(pc) &&
            std::find(missing.begin(), missing.end(), pc) == missing.end())
            missing.push_back(pc);
    }
    std::vector<Frame> found;
    bool resolved = missing.empty() || ResolveInHelper(missing, found);
    for (std::size_t i = 0; i < missing.size(); ++i) {
        Frame& f = found[i];
        if (f.function.empty()) f.function = DynamicSymbolName(missing[i]);
        if (f.function.empty()) f.function = "unknown";
        if (f.file.empty()) {
            f.file = "unknown";
            f.line = 0;
        }
    }

    std::vector<Frame> frames;
    frames.reserve(pcs.size());
    for (std::uintptr_t pc : pcs) {
        if (auto it = cache.find(pc); it != cache.end()) {
            frames.push_back(it->second);
        } else if (auto at = std::find(missing.begin(), missing.end(), pc); at != missing.end()) {
            frames.push_back(found[static_cast<std::size_t>(at - missing.begin())]);
        } else {
            frames.push_back(Frame{"unknown", "unknown", 0});
        }
    }
    // A resolver that failed (no process to spare, stopped for taking too
    // long) is tried again next time rather than remembered.
    if (resolved && !missing.empty()) {
        if (cache.size() + missing.size() > kCacheMax) cache.clear();
        for (std::size_t i = 0; i < missing.size() && cache.size() < kCacheMax; ++i)
            cache.emplace(missing[i], std::move(found[i]));
    }
    return frames;
}

Frame ResolveFrame(std::uintptr_t pc) { return ResolveFrames({pc}).front(); }

__attribute__((noinline)) Stack Stack::Capture(int skip) {
    void* buffer[kMaxFrames + 8];
    int n = backtrace(buffer, static_cast<int>(kMaxFrames + 8));
    // Find the caller of Capture by its return address (tools such as the
    // address sanitizer may put frames of their own in front); buffer[0] is
    // normally Capture itself.
    void* ret = __builtin_return_address(0);
    int callerAt = 1;
    for (int i = 0; i < n; ++i) {
        if (buffer[i] == ret) {
            callerAt = i;
            break;
        }
    }
    int first = callerAt + (skip < 0 ? 0 : skip);
    std::vector<std::uintptr_t> pcs;
    for (int i = first; i < n && pcs.size() < kMaxFrames; ++i) {
        pcs.push_back(reinterpret_cast<std::uintptr_t>(buffer[i]));
    }
    return Stack(std::move(pcs));
}

void Stack::Format(std::string& out, const util::Verb& v) const {
    if (pcs_.empty()) return;
    std::vector<std::uintptr_t> wanted(pcs_.begin(), v.plus ? pcs_.end() : pcs_.begin() + 1);
    for (const Frame& f : ResolveFrames(wanted)) WriteFrame(out, f);
}

Exception::Exception(std::string errorCode, keelkit::exception::Error inner, Stack callers,
                     DataMap data)
    : errorCode_(std::move(errorCode)),
      inner_(std::move(inner)),
      callers_(std::move(callers)),
      data_(std::move(data)) {}

void Exception::Format(std::string& out, const util::Verb& v) const {
    switch (v.verb) {
        case 's':
            out += errorCode_;
            out += '\n';
            return;
        case 'w':
            out += errorCode_;
            return;
        case 'v':
            break;
        default:
            return;
    }
    util::Verb inner;
    inner.verb = 'v';
    inner.plus = v.plus;
    out += errorCode_;
    out += '\n';
    if (!data_.empty()) {
        out += "\tdata-";
        util::Render(out, data_, inner);
        out += '\n';
    }
    callers_.Format(out, inner);
    if (inner_) {
        inner_.Format(out, inner);
        out += '\n';
    }
}

__attribute__((noinline)) Error New(std::string errorCode, Error inner) {
    // Skip New itself: the stack begins with its caller.
    return Error(
        std::make_shared<Exception>(std::move(errorCode), std::move(inner), Stack::Capture(1)));
}

__attribute__((noinline)) Error NewWithData(std::string errorCode, Error inner, DataMap data) {
    return Error(std::make_shared<Exception>(std::move(errorCode), std::move(inner),
                                             Stack::Capture(1), std::move(data)));
}

__attribute__((noinline)) Error NewSkip(int skip, std::string errorCode, Error inner) {
    return Error(std::make_shared<Exception>(std::move(errorCode), std::move(inner),
                                             Stack::Capture(1 + (skip < 0 ? 0 : skip))));
}

std::string ErrorCode(const Error& err) {
    if (const auto* ex = err.As<Exception>()) return ex->GetErrorCode();
    return err.Text();
}

}  // namespace keelkit::exception
