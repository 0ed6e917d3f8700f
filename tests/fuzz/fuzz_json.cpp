// Parses arbitrary bytes, and quotes them as a string. Whatever parses must
// survive write -> parse -> write unchanged, in both layouts; quoting must
// always give valid UTF-8 that parses back to a string (the input itself when
// the input was valid UTF-8).
#include "util/json.hpp"

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

namespace {

namespace json = boost::json;
using korvel::util::AppendQuoted;
using korvel::util::ParseJSON;
using korvel::util::WriteCompact;
using korvel::util::WriteIndented;

// Quoting can grow text sixfold and indenting adds a line per value; the
// re-parse must not trip over the default size limit.
constexpr korvel::util::ParseLimits kNoSizeLimit{.maxBytes = std::numeric_limits<std::size_t>::max()};

void check(bool ok) {
  if (!ok) std::abort();
}

bool isValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xC0 && c < 0xE0) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c < 0xF0) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c < 0xF8) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    const std::uint32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Equality as JSON text sees it: a double and an integer with the same
// numeric value are the same number.
bool sameJSON(const json::value& a, const json::value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_double() || b.is_double()) return a.to_number<double>() == b.to_number<double>();
    return a == b;
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!sameJSON(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size()) return false;
    // Member order matters: signed bytes depend on it.
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
      if (i->key() != j->key() || !sameJSON(i->value(), j->value())) return false;
    return true;
  }
  return a == b;
}

void checkRoundTrip(const json::value& original) {
  const std::string compact = WriteCompact(original);
  check(isValidUTF8(compact));
  const auto again = ParseJSON(compact, kNoSizeLimit);
  check(again.has_value());
  check(sameJSON(original, *again));
  check(WriteCompact(*again) == compact);

  const auto fromIndented = ParseJSON(WriteIndented(original), kNoSizeLimit);
  check(fromIndented.has_value());
  check(WriteCompact(*fromIndented) == compact);
}

void checkQuoted(std::string_view raw) {
  std::string quoted;
  AppendQuoted(quoted, raw);
  check(isValidUTF8(quoted));
  const auto back = ParseJSON(quoted, kNoSizeLimit);
  check(back.has_value() && back->is_string());
  if (isValidUTF8(raw)) check(std::string_view(back->get_string()) == raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkQuoted(text);
  if (auto value = ParseJSON(text)) checkRoundTrip(*value);
  return 0;
}
