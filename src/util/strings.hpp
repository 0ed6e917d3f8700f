#pragma once
// Small text helpers shared across the program.
#include <string>
#include <string_view>
#include <vector>

namespace korvel::util {

// Removes ASCII white space (blank, tab, CR, LF, VT, FF) from both ends.
std::string_view TrimSpace(std::string_view s);

// ASCII lower case; other bytes are left as they are.
std::string ToLowerASCII(std::string_view s);

// The longest prefix of at most maxBytes bytes that does not split a UTF-8
// character.
std::string_view CutUTF8(std::string_view s, std::size_t maxBytes);

// For logs: s as it is when it has at most maxBytes bytes, else its cut
// (CutUTF8) followed by "…".
std::string Abbreviate(std::string_view s, std::size_t maxBytes);

// Number of Unicode code points (invalid bytes count one each).
std::size_t CountCodePoints(std::string_view s);

// Splits at sep, trims each piece and drops the empty ones, keeping order.
std::vector<std::string> SplitTrimmed(std::string_view s, char sep);
// The parts with sep between them.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// A double-quoted, escaped form of s for messages: printable characters stay,
// quotes, backslashes, control characters and invalid bytes are escaped.
std::string Quote(std::string_view s);

}  // namespace korvel::util
