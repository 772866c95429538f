// Small text helpers for protocol and file texts: ASCII case folding, blank
// trimming and replacement.
//
// Only the ASCII letters A-Z and a-z change case and compare equal across
// case; every other byte (UTF-8 sequences included) is kept and compared as
// is, whatever the process locale. "Space" is the six ASCII blanks " \t\n\v\f\r".
// Helpers that trim a narrower set on purpose (HTTP's optional white space,
// PEM lines, trailing blanks of a fixed-width field) stay with their readers.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace keelkit::strings {

// ASCII lower and upper case of `s`.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// True when `a` and `b` are equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

// `s` without the ASCII blanks at either end (a view into `s`).
std::string_view TrimSpace(std::string_view s);

// Every occurrence of `from` replaced by `to`, left to right, without
// rescanning replaced text. An empty `from` leaves `s` unchanged.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);

}  // namespace keelkit::strings
