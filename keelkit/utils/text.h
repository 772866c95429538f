// UTF-8 code points and XML character data.
//
//   std::size_t i = 0;
//   char32_t cp = DecodeRune(s, i);    // U+FFFD (and one byte) for a bad sequence
//   AppendRune(out, cp);               // U+FFFD for a value that is no character
//   IsXMLCharData(s);                  // UTF-8 of characters XML 1.0 can carry
//   EscapeXMLText(s);                  // & < > " ' TAB LF CR as references
//   EscapeXMLText(s, XMLBlanks::Kept); // & < > " ' as references, blanks as they are
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace keelkit::utils {

inline constexpr char32_t kReplacementRune = 0xFFFD;

// The code point at `i` (advanced past it). A byte that does not start a
// valid, shortest-form sequence gives kReplacementRune and advances by one.
char32_t DecodeRune(std::string_view s, std::size_t& i);

// Appends the UTF-8 form of `cp`; surrogates and values above U+10FFFF are
// written as kReplacementRune.
void AppendRune(std::string& out, char32_t cp);

// True when `s` is valid UTF-8 made only of characters that XML 1.0 allows
// (no control characters other than tab, line feed and carriage return).
bool IsXMLCharData(std::string_view s);

// How EscapeXMLText writes tab, line feed and carriage return: as references
// (they then survive a parser's line-end and attribute normalisation) or as
// they are (for templates whose readers expect the characters themselves).
enum class XMLBlanks { AsReferences, Kept };

// Character data for an XML element: "&", "<", ">", quotes and (unless kept)
// tab, line feed and carriage return written as references, everything else
// as it is.
std::string EscapeXMLText(std::string_view s, XMLBlanks blanks = XMLBlanks::AsReferences);

}  // namespace keelkit::utils
