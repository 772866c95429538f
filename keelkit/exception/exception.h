// Coded errors.
//
// A coded error is an error value whose text is a short code word
// ("JSONFileNotFound", "DBConnectionFailed", ...) and which carries the error
// that caused it and the call chain in which it was made. Callers compare the
// code (the whole text) or look for it inside a longer text; logs print the
// detailed form with its call frames:
//
//   keelkit::Error err = keelkit::exception::New("JSONFileNotFound", sysErr);
//   err.Text();                           // "JSONFileNotFound"
//   Sprintf("%s", err);                   // "JSONFileNotFound\n"
//   Sprintf("%v", err);                   // code, first frame, inner error (%v)
//   Sprintf("%+v", err);                  // code, every frame, inner error (%+v)
//   if (auto* ex = err.As<keelkit::exception::Exception>()) ex->GetErrorCode();
//
// A coded error is immutable and may be shared and formatted by many threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "keelkit/exception/error.h"

namespace keelkit::exception {

// The call stack of one error: at most 32 return addresses, innermost first.
class Stack {
  public:
    static constexpr std::size_t kMaxFrames = 32;

    Stack() = default;
    explicit Stack(std::vector<std::uintptr_t> pcs) : pcs_(std::move(pcs)) {}

    // Return addresses of the current thread's call chain, beginning `skip`
    // frames above the function that calls Capture.
    static Stack Capture(int skip = 0);

    const std::vector<std::uintptr_t>& Pcs() const { return pcs_; }
    bool Empty() const { return pcs_.empty(); }

    // %v: the first frame; %+v: every frame. A frame is written as
    // "\t\t<function>\n\t<file>:<line>\n" ("unknown" and 0 when not found).
    void Format(std::string& out, const util::Verb& v) const;

  private:
    std::vector<std::uintptr_t> pcs_;
};

// One resolved frame.
struct Frame {
    std::string function;  // full name with namespaces, "unknown" when not found
    std::string file;      // full path of the source file, "unknown" when not found
    int line = 0;
};

// Resolves return addresses to function, file and line (debug information of
// the running program), one frame per address. The debug information is
// loaded by a short-lived child process, so resolving leaves the memory of the
// calling process as it was; only the texts of recently resolved addresses
// are kept. Safe to call from many threads; without debug information (or
// when no child can be run) frames read "unknown", with the exported symbol
// name where there is one.
std::vector<Frame> ResolveFrames(const std::vector<std::uintptr_t>& pcs);
Frame ResolveFrame(std::uintptr_t pc);

// The data map of a coded error (empty for every error this system makes).
using DataMap = std::map<std::string, std::string>;

// The coded error. Reach it from an Error with `err.As<Exception>()`.
class Exception : public ErrorValue {
  public:
    Exception(std::string errorCode, keelkit::exception::Error inner, Stack callers,
              DataMap data = {});

    // ErrorValue: the text is the code alone, without a line feed.
    std::string Text() const override { return errorCode_; }
    keelkit::exception::Error Unwrap() const override { return inner_; }

    // %s: code and a line feed.
    // %v: code and a line feed; "\tdata-" map "\n" when there is data; the first
    //     frame; the inner error in its %v form and a line feed when present.
    // %+v: as %v with the data and the inner error in their %+v forms and every frame.
    // %w: the code alone (the text of a wrapped error).
    // Every other verb prints nothing.
    void Format(std::string& out, const util::Verb& v) const override;

    // Operations of the coded-error interface.
    std::string GetErrorCode() const { return errorCode_; }
    const DataMap& GetData() const { return data_; }
    keelkit::exception::Error GetInnerError() const { return inner_; }
    const Stack& Callers() const { return callers_; }
    // The error code (same as Text()).
    std::string Error() const { return errorCode_; }

  private:
    std::string errorCode_;
    keelkit::exception::Error inner_;
    Stack callers_;
    DataMap data_;
};

// Makes a coded error with `errorCode`, the (possibly empty) inner error and
// the call stack of its making (beginning with the caller of New).
//   return keelkit::exception::New("JSONBlankString", nullptr);
Error New(std::string errorCode, Error inner);

// As New, with a data map.
Error NewWithData(std::string errorCode, Error inner, DataMap data);

// As New, with the stack beginning `skip` frames above the caller of NewSkip
// (for helpers that make coded errors on behalf of their callers).
Error NewSkip(int skip, std::string errorCode, Error inner);

// The code of `err` when it is a coded error (the outermost one), else its text.
std::string ErrorCode(const Error& err);

}  // namespace keelkit::exception
