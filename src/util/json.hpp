#pragma once
// JSON text for Korvel: the exact writer whose bytes are signed, an indented
// writer for files people read, and a parser with size and depth limits.
#include <boost/json/value.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace korvel::util {

// The canonical encoding. Records are signed over these bytes, so the layout
// is fixed: no white space, members in the object's own (insertion) order,
// integers in plain decimal, doubles in their shortest round-trip text (fixed
// notation for 1e-6 <= |x| < 1e21, otherwise "1e+21" / "1.5e-7"; integral
// values without ".0"; NaN and infinities as null), strings as AppendQuoted.
std::string WriteCompact(const boost::json::value& value);

// Same escaping and numbers, one blank of indent per nesting level, a blank
// after each colon, "{}" and "[]" for empty containers, no final newline.
std::string WriteIndented(const boost::json::value& value);

// Appends `s` as a quoted JSON string. Escapes the quote, the backslash, all
// control characters below 0x20, '<', '>', '&', U+2028 and U+2029; other valid
// UTF-8 stays literal. Each maximal invalid UTF-8 subsequence (stray or
// truncated bytes, overlong forms, surrogates, code points past U+10FFFF)
// becomes one \ufffd, so the output is always valid UTF-8.
void AppendQuoted(std::string& out, std::string_view s);

struct ParseLimits {
  std::size_t maxBytes = 4 << 20;
  std::size_t maxDepth = 64;  // nested arrays/objects; a scalar has depth 0
};

// Parses exactly one JSON value (white space around it allowed, anything else
// after it rejected). Strings must be valid UTF-8. Integers become int64, or
// uint64 above the int64 range, or double beyond that. Doubles are correctly
// rounded, and "-0" is kept as the double -0.0, so that WriteCompact gives back
// the bytes it wrote. Numbers too large for a double are rejected; ones too
// small become zero. Of repeated object keys the last value wins.
// Errors are short Spanish messages meant for the user.
std::expected<boost::json::value, std::string> ParseJSON(std::string_view text, ParseLimits limits = {});

}  // namespace korvel::util
