/*
 * Edits the top level of a JSON object as text, so that untouched values keep their exact
 * spelling, such as long numbers. The skip helpers each move a shared index past one token;
 * RawMembers uses them to cut the object into members, and WithMembers joins these again with the
 * new values. The walk validates little, so the input should already be valid JSON.
 */
#include "ai/raw_json.hpp"

#include <boost/json/parse.hpp>

#include "util/json.hpp"

namespace korvel::ai {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skipBlanks(std::string_view t, std::size_t& i) {
  while (i < t.size() && isBlank(t[i])) ++i;
}

// Past the string that starts at t[i] (its opening quote).
void skipString(std::string_view t, std::size_t& i) {
  // A backslash takes the next character with it, so \" does not end the string. On unterminated
  // text the index can pass the end, hence the bounds checks in the callers.
  ++i;
  while (i < t.size() && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
  ++i;
}

// Past one value starting at t[i]. The text is known to be valid JSON, so
// counting brackets outside strings is enough.
void skipValue(std::string_view t, std::size_t& i) {
  if (i >= t.size()) return;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      char c = t[i];
      // Brackets inside strings must not count towards the depth.
      if (c == '"') {
        skipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++i;
          return;
        }
      }
      ++i;
    }
    return;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !isBlank(t[i])) ++i;
}

}  // namespace

std::vector<RawMember> RawMembers(std::string_view t, bool* isObject) {
  std::vector<RawMember> out;
  std::size_t i = 0;
  skipBlanks(t, i);
  if (isObject != nullptr) *isObject = i < t.size() && t[i] == '{';
  if (i >= t.size() || t[i] != '{') return out;
  ++i;
  for (;;) {
    skipBlanks(t, i);
    if (i >= t.size() || t[i] != '"') break;
    std::size_t keyStart = i;
    skipString(t, i);
    std::string_view keyText = t.substr(keyStart, i - keyStart);
    skipBlanks(t, i);
    if (i >= t.size() || t[i] != ':') break;
    ++i;
    skipBlanks(t, i);
    std::size_t valueStart = i;
    skipValue(t, i);
    RawMember m;
    boost::system::error_code ec;
    auto key = boost::json::parse(keyText, ec);
    if (!ec && key.is_string()) m.key = std::string(key.as_string());
    m.value = t.substr(valueStart, i - valueStart);
    out.push_back(std::move(m));
    skipBlanks(t, i);
    if (i < t.size() && t[i] == ',') {
      ++i;
      continue;
    }
    break;
  }
  return out;
}

// Values in set are inserted as they are and must be JSON text already. Setting a to 9 in
// {"a":1,"b":2,"a":3} gives {"a":9,"b":2}.
std::string WithMembers(std::string_view text, const std::vector<std::pair<std::string, std::string>>& set) {
  auto members = RawMembers(text);
  std::vector<bool> used(set.size(), false);
  std::string out = "{";
  auto append = [&](const std::string& key, std::string_view value) {
    if (out.size() > 1) out += ',';
    util::AppendQuoted(out, key);
    out += ':';
    out += value;
  };
  for (const auto& m : members) {
    bool replaced = false;
    for (std::size_t k = 0; k < set.size(); ++k) {
      if (set[k].first != m.key) continue;
      // A repeated key keeps only its first place.
      if (!used[k]) append(m.key, set[k].second);
      used[k] = true;
      replaced = true;
    }
    if (!replaced) append(m.key, m.value);
  }
  // Keys the text did not have go at the end, in the order of set.
  for (std::size_t k = 0; k < set.size(); ++k) {
    if (!used[k]) append(set[k].first, set[k].second);
  }
  out += '}';
  return out;
}

}  // namespace korvel::ai
