#include "keelkit/exception/exception.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace keelkit::exception {

namespace {

backtrace_state* SymbolState() {
    // One state for the process (libbacktrace caches the debug information).
    static backtrace_state* state = backtrace_create_state(nullptr, 1, nullptr, nullptr);
    return state;
}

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

struct PcInfo {
    Frame frame;
    bool found = false;
};

int OnPcInfo(void* data, std::uintptr_t, const char* filename, int lineno, const char* function) {
    auto* info = static_cast<PcInfo*>(data);
    if (function == nullptr && filename == nullptr) return 0;
    if (function != nullptr) info->frame.function = Demangle(function);
    if (filename != nullptr) {
        info->frame.file = filename;
        info->frame.line = lineno;
    }
    info->found = true;
    return 1;  // the innermost (possibly inlined) function is the one that made the call
}

void OnError(void*, const char*, int) {}

void OnSymInfo(void* data, std::uintptr_t, const char* symname, std::uintptr_t, std::uintptr_t) {
    auto* name = static_cast<std::string*>(data);
    if (symname != nullptr) *name = Demangle(symname);
}

// The symbol-table name of the function around `pc`, or empty.
std::string SymbolName(backtrace_state* state, std::uintptr_t pc) {
    std::string name;
    backtrace_syminfo(state, pc, &OnSymInfo, &OnError, &name);
    return name;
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

Frame ResolveFrame(std::uintptr_t pc) {
    PcInfo info;
    if (backtrace_state* state = SymbolState(); state != nullptr && pc != 0) {
        // A return address points after the call; look up the call itself.
        backtrace_pcinfo(state, pc - 1, &OnPcInfo, &OnError, &info);
        std::string& function = info.frame.function;
        if (function.empty()) {
            function = SymbolName(state, pc - 1);
        } else if (function.find("::") == std::string::npos) {
            // The debug information names functions of an unnamed namespace
            // without their namespaces; the symbol table has the full name.
            // It is taken when it names the same function (not the function
            // that another one was inlined into).
            std::string full = SymbolName(state, pc - 1);
            if (full.size() > function.size() + 2 &&
                full.compare(full.size() - function.size() - 2, std::string::npos,
                             "::" + function) == 0)
                function = std::move(full);
        }
    }
    if (info.frame.function.empty()) info.frame.function = "unknown";
    if (info.frame.file.empty()) {
        info.frame.file = "unknown";
        info.frame.line = 0;
    }
    return info.frame;
}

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
    if (v.plus) {
        for (std::uintptr_t pc : pcs_) WriteFrame(out, ResolveFrame(pc));
    } else {
        WriteFrame(out, ResolveFrame(pcs_.front()));
    }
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
