// Error values handed back to callers.
//
// An `Error` is a shared, immutable handle on an error object; the empty handle
// means success. Operations that can fail return `Error`, or `Result<T>` when
// they also give a value (the value may be partly filled when the error is set).
// Both are [[nodiscard]]: a caller that means to drop one says so with (void).
// The text of an error is part of its contract. A caller compares an error
// code with HasCode, which walks the whole chain; it searches the text with
// Contains only for the few words that are documented to be looked for
// inside a longer text ("ErrClientOffline", "ErrOfflineHandler: ",
// "AgentOffline", "database is locked", "proxyconnect").
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "keelkit/runtime/util/format.h"

namespace keelkit::exception {

class Error;

// The object behind an Error. Subclass it for errors that carry more than a text.
class ErrorValue {
  public:
    virtual ~ErrorValue() = default;
    // The error's text (what %s, %v and %w print).
    virtual std::string Text() const = 0;
    // The next error in the chain, if this one wraps another.
    virtual Error Unwrap() const;
    // Rendering for the formatter; the default prints Text() for every verb.
    virtual void Format(std::string& out, const util::Verb& v) const;
};

class [[nodiscard]] Error {
  public:
    Error() = default;
    Error(std::nullptr_t) {}  // NOLINT: lets `return nullptr;` mean success
    explicit Error(std::shared_ptr<const ErrorValue> value) : value_(std::move(value)) {}

    explicit operator bool() const { return value_ != nullptr; }
    bool operator==(std::nullptr_t) const { return value_ == nullptr; }

    // The error's text; empty for the empty handle.
    std::string Text() const { return value_ ? value_->Text() : std::string(); }
    // True when this error or one it wraps (see Unwrap) is exactly `code`: a
    // coded error with that code, or a plain error with that whole text.
    bool HasCode(std::string_view code) const;
    // True when the text contains `part`; only for the words documented to
    // be searched for (see above), never to compare a code.
    bool Contains(std::string_view part) const;
    Error Unwrap() const;
    const ErrorValue* Get() const { return value_.get(); }
    const std::shared_ptr<const ErrorValue>& Shared() const { return value_; }

    // The first error in the chain (this one included) of type T, or nullptr.
    template <class T>
    const T* As() const {
        for (Error e = *this; e; e = e.Unwrap()) {
            if (auto p = dynamic_cast<const T*>(e.Get())) return p;
        }
        return nullptr;
    }

    // Same object somewhere in the chain (identity, not text).
    bool Is(const Error& target) const;

    void Format(std::string& out, const util::Verb& v) const;

  private:
    std::shared_ptr<const ErrorValue> value_;
};

// A plain error with a text.
Error New(std::string text);

// A process-wide constant error with a text: made once by the caller and never
// destroyed, so that a task still running while the process exits can return
// or compare it. Keep the reference:
//   const Error& ErrGone = exception::Constant("gone");
const Error& Constant(std::string text);

// A failed system call, optionally on a path. Text: "<op> <path>: <strerror>"
// (or "<op>: <strerror>" without a path). Find it in a chain with
// err.As<SystemError>() and test Errno() (ENOENT, EACCES, ...).
class SystemError : public ErrorValue {
  public:
    SystemError(std::string op, std::string path, int errnum)
        : op_(std::move(op)), path_(std::move(path)), errno_(errnum) {}
    std::string Text() const override;
    const std::string& Op() const { return op_; }
    const std::string& Path() const { return path_; }
    int Errno() const { return errno_; }

  private:
    std::string op_;
    std::string path_;
    int errno_;
};

// Makes a SystemError; `errnum` is usually errno right after the failed call.
Error NewSystemError(std::string op, std::string path, int errnum);

template <class T>
struct [[nodiscard]] Result {
    T value{};
    Error err;
};

namespace detail {
Error MakeFormatted(std::string text, std::string_view format,
                    const std::vector<const Error*>& candidates);

template <class A>
const Error* AsErrorPtr(const A& a) {
    if constexpr (std::is_same_v<std::remove_cvref_t<A>, Error>) {
        return &a;
    } else {
        return nullptr;
    }
}
}  // namespace detail

// A formatted error; the argument that %w prints becomes the wrapped error.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
    std::string text = util::Sprintf(format, args...);
    return detail::MakeFormatted(std::move(text), format,
                                 std::vector<const Error*>{detail::AsErrorPtr(args)...});
}

}  // namespace keelkit::exception

namespace keelkit {
using exception::Error;
using exception::Errorf;
using exception::Result;
}  // namespace keelkit
