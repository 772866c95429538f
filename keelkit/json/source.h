// The text that parsed values were read from, for fields kept as written
// (RawMessage): a parsed value has lost the exact form of its numbers and
// strings ("1e2", -0, 1.50, integers beyond 64 bits, escapes), its text has not.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "keelkit/json/binding.h"

namespace keelkit::json::detail {

// While alive, makes the text that `root` was parsed from known to readers
// on this thread. Scopes nest (a hook may read another document meanwhile);
// the innermost is asked first. `text` begins with the value (white space or
// a byte-order mark before it is allowed); it and the tree must stay as they
// are while the scope lives.
class SourceScope {
  public:
    SourceScope(std::string_view text, const Value& root);
    ~SourceScope();
    SourceScope(const SourceScope&) = delete;
    SourceScope& operator=(const SourceScope&) = delete;

    // The text of `v` as written, in compact form (white space outside
    // strings dropped; every number, literal and string token exactly as
    // written), when `v` is a value of a document being read on this thread.
    // False for any other value (one made in code, a copy).
    static bool Find(const Value& v, std::string& out);

  private:
    struct Span {
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    // Walks the text and the tree together once and notes where each value
    // of the tree was written.
    void Build();

    std::string_view text_;
    const Value* root_;
    SourceScope* outer_;
    bool built_ = false;
    std::unordered_map<const Value*, Span> spans_;
};

}  // namespace keelkit::json::detail
