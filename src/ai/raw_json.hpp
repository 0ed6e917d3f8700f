#pragma once
// The top-level members of a JSON object as the bytes they were written
// with. Requests pass through to OpenAI-style providers member by member,
// so what we do not touch (numbers past 2^64, exotic escapes, key order)
// reaches the provider exactly as the client wrote it.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace korvel::ai {

struct RawMember {
  std::string key;         // decoded
  std::string_view value;  // the value's own text, within the scanned input
};

// The members of text, which must already have parsed as one JSON value.
// Nothing when it is not an object.
std::vector<RawMember> RawMembers(std::string_view text, bool* isObject = nullptr);

// text with these members set (replaced where present, in their old place;
// appended otherwise), each value given as JSON text. A text that is not an
// object starts from an empty one.
std::string WithMembers(std::string_view text, const std::vector<std::pair<std::string, std::string>>& set);

}  // namespace korvel::ai
