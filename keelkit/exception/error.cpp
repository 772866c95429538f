/*
 * Builds plain, wrapped and system-call errors and implements the searches over an error chain. A
 * chain is a run of handles linked by Unwrap, and each search follows it until an empty handle
 * ends the loop. Errorf arrives here through MakeFormatted with its text already rendered, so the
 * format is scanned again only to learn which argument to keep as the inner error.
 */
#include "keelkit/exception/error.h"

#include <cstring>

namespace keelkit::exception {

Error ErrorValue::Unwrap() const { return Error(); }

void ErrorValue::Format(std::string& out, const util::Verb& v) const {
    util::Verb plain = v;
    // Verbs such as v, w and d fall back to s, while q, x and X keep their quoting or hex form.
    // Only the verb changes, so the other settings in v still reach FormatText.
    if (plain.verb != 'q' && plain.verb != 'x' && plain.verb != 'X') plain.verb = 's';
    util::FormatText(out, Text(), plain);
}

bool Error::Contains(std::string_view part) const {
    // Only the outermost text is searched; an inner error's words count only if the outer text
    // repeats them.
    return value_ && value_->Text().find(part) != std::string::npos;
}

bool Error::HasCode(std::string_view code) const {
    // A coded error's text is its code, so one comparison serves both kinds.
    for (Error e = *this; e; e = e.Unwrap()) {
        if (e.Text() == code) return true;
    }
    return false;
}

Error Error::Unwrap() const { return value_ ? value_->Unwrap() : Error(); }

bool Error::Is(const Error& target) const {
    // An empty target never matches, not even from an empty handle, because the loop compares
    // non-empty links only.
    for (Error e = *this; e; e = e.Unwrap()) {
        if (e.Get() == target.Get()) return true;
    }
    return false;
}

void Error::Format(std::string& out, const util::Verb& v) const {
    if (!value_) {
        util::Pad(out, "<nil>", v);
        return;
    }
    value_->Format(out, v);
}

namespace {
class TextError : public ErrorValue {
  public:
    explicit TextError(std::string text) : text_(std::move(text)) {}
    std::string Text() const override { return text_; }

  private:
    std::string text_;
};

class WrappedError : public ErrorValue {
  public:
    WrappedError(std::string text, Error inner)
        : text_(std::move(text)), inner_(std::move(inner)) {}
    std::string Text() const override { return text_; }
    Error Unwrap() const override { return inner_; }

  private:
    std::string text_;
    Error inner_;
};

// Index of the argument that the first %w of `format` consumes, or -1.
int WrapIndex(std::string_view format) {
    // Counts the verbs that consume an argument: in "%d %% %-5w" the %d takes 0, %% takes none,
    // and the flag and width are skipped, so the result is 1.
    int index = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        ++i;
        while (i < format.size() &&
               std::string_view("+-# 0123456789.").find(format[i]) != std::string_view::npos)
            ++i;
        if (i >= format.size()) break;
        if (format[i] == '%') continue;
        if (format[i] == 'w') return index;
        ++index;
    }
    return -1;
}
}  // namespace

Error New(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

const Error& Constant(std::string text) {
    // Deliberately never freed: exit's destructors must not take it away from
    // tasks that are still running.
    return *new Error(New(std::move(text)));
}

namespace {
// strerror_r comes in two flavours: GNU (returns the text) and POSIX (fills buf).
[[maybe_unused]] const char* PickMessage(const char* text, const char*) { return text; }
[[maybe_unused]] const char* PickMessage(int rc, const char* buf) {
    return rc == 0 ? buf : "unknown error";
}
}  // namespace

std::string SystemError::Text() const {
    char buf[256] = {};
    // The return type of strerror_r selects the PickMessage overload. Use msg rather than buf
    // afterwards, since the GNU form may return a string stored elsewhere and leave buf untouched.
    const char* msg = PickMessage(strerror_r(errno_, buf, sizeof buf), buf);
    std::string out = op_;
    if (!path_.empty()) {
        out += ' ';
        out += path_;
    }
    out += ": ";
    out += msg;
    return out;
}

Error NewSystemError(std::string op, std::string path, int errnum) {
    return Error(std::make_shared<SystemError>(std::move(op), std::move(path), errnum));
}

namespace detail {
Error MakeFormatted(std::string text, std::string_view format,
                    const std::vector<const Error*>& candidates) {
    // Without a %w, or when its argument is absent, not an Error (a null candidate) or an empty
    // Error, the result is a plain error with the same text and no chain.
    int w = WrapIndex(format);
    if (w >= 0 && static_cast<std::size_t>(w) < candidates.size() &&
        candidates[static_cast<std::size_t>(w)] && *candidates[static_cast<std::size_t>(w)]) {
        return Error(std::make_shared<WrappedError>(std::move(text),
                                                    *candidates[static_cast<std::size_t>(w)]));
    }
    return New(std::move(text));
}
}  // namespace detail

}  // namespace keelkit::exception
