#include "util/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace korvel::util {
namespace json = boost::json;

namespace {

// Values in flight while parsing live here first, which spares the heap for
// small documents.
constexpr std::size_t kParseScratchBytes = 4096;

// Doubles in this magnitude range print in fixed notation, others with an
// exponent; zero always prints fixed.
constexpr double kFixedMin = 1e-6;
constexpr double kFixedMax = 1e21;

constexpr char kHexDigits[] = "0123456789abcdef";

// ---- strings ----

// Bytes copied as they are: printable ASCII except the ones escaped.
constexpr std::array<bool, 256> kPlainASCII = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
  return t;
}();

bool isPlainASCII(unsigned char c) { return kPlainASCII[c]; }

void appendEscapedASCII(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (isPlainASCII(c)) {
    out += static_cast<char>(c);
    return;
  }
  // Remaining controls and the HTML-sensitive <, >, & (so the text can be
  // embedded in a page unchanged).
  out += "\\u00";
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 0xF];
}

// What may follow a UTF-8 lead byte. The second byte's range excludes
// overlong forms, surrogates and code points past U+10FFFF; later bytes are
// any continuation byte.
struct LeadByte {
  std::size_t length;  // 0: the byte can never start a character
  unsigned char secondMin;
  unsigned char secondMax;
};

LeadByte leadByte(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

struct Sequence {
  std::size_t length;  // bytes consumed: the character, or the invalid subsequence
  bool valid;
};

// Scans the non-ASCII sequence at the front of s. An invalid one ends at the
// first byte that cannot continue it, so each maximal invalid subsequence is
// reported once.
Sequence scanSequence(std::string_view s) {
  const LeadByte lead = leadByte(static_cast<unsigned char>(s[0]));
  if (lead.length == 0) return {1, false};
  std::size_t n = 1;
  for (; n < lead.length && n < s.size(); ++n) {
    const auto c = static_cast<unsigned char>(s[n]);
    const unsigned char min = n == 1 ? lead.secondMin : 0x80;
    const unsigned char max = n == 1 ? lead.secondMax : 0xBF;
    if (c < min || c > max) return {n, false};
  }
  return {n, n == lead.length};
}

// U+2028 and U+2029 end lines in JavaScript source, so they are escaped.
bool isLineSeparator(std::string_view seq) {
  return seq == "\xE2\x80\xA8" || seq == "\xE2\x80\xA9";
}

// ---- numbers ----

template <class Int>
void appendInteger(std::string& out, Int v) {
  std::array<char, 24> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), res.ptr);
}

// digits: the significant digits (no leading zero unless the value is 0);
// the value is digits[0].digits[1..] * 10^exponent.
void appendFixed(std::string& out, std::string_view digits, int exponent) {
  const auto count = static_cast<int>(digits.size());
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (count <= exponent + 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
  } else {
    const auto point = static_cast<std::size_t>(exponent + 1);
    out += digits.substr(0, point);
    out += '.';
    out += digits.substr(point);
  }
}

void appendExponent(std::string& out, std::string_view digits, int exponent) {
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exponent < 0 ? "e-" : "e+";
  appendInteger(out, exponent < 0 ? -exponent : exponent);
}

void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no way to say NaN or infinity
    return;
  }
  // Shortest round-trip digits, in the form [-]d[.ddd]e(+|-)dd.
  std::array<char, 32> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  std::string_view sci(buf.data(), res.ptr);
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::array<char, 24> digitBuf{};
  std::size_t count = 0;
  for (char c : sci.substr(0, e))
    if (c != '.') digitBuf[count++] = c;
  const std::string_view digits(digitBuf.data(), count);

  std::string_view expText = sci.substr(e + 1);
  const bool negativeExp = expText.front() == '-';
  expText.remove_prefix(1);
  int exponent = 0;
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);
  if (negativeExp) exponent = -exponent;

  const double mag = std::fabs(d);
  if (mag == 0 || (mag >= kFixedMin && mag < kFixedMax))
    appendFixed(out, digits, exponent);
  else
    appendExponent(out, digits, exponent);
}

// ---- writer ----

class Writer {
 public:
  Writer(std::string& out, bool indented) : out_(out), indented_(indented) {}

  void write(const json::value& v, std::size_t level) {
    switch (v.kind()) {
      case json::kind::null: out_ += "null"; break;
      case json::kind::bool_: out_ += v.get_bool() ? "true" : "false"; break;
      case json::kind::int64: appendInteger(out_, v.get_int64()); break;
      case json::kind::uint64: appendInteger(out_, v.get_uint64()); break;
      case json::kind::double_: appendDouble(out_, v.get_double()); break;
      case json::kind::string: AppendQuoted(out_, v.get_string()); break;
      case json::kind::array: writeArray(v.get_array(), level); break;
      case json::kind::object: writeObject(v.get_object(), level); break;
    }
  }

 private:
  void writeArray(const json::array& a, std::size_t level) {
    out_ += '[';
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i > 0) out_ += ',';
      breakLine(level + 1);
      write(a[i], level + 1);
    }
    if (!a.empty()) breakLine(level);
    out_ += ']';
  }

  void writeObject(const json::object& o, std::size_t level) {
    out_ += '{';
    bool first = true;
    for (const auto& member : o) {
      if (!first) out_ += ',';
      first = false;
      breakLine(level + 1);
      AppendQuoted(out_, member.key());
      out_ += indented_ ? ": " : ":";
      write(member.value(), level + 1);
    }
    if (!o.empty()) breakLine(level);
    out_ += '}';
  }

  void breakLine(std::size_t level) {
    if (!indented_) return;
    out_ += '\n';
    out_.append(level, ' ');
  }

  std::string& out_;
  bool indented_;
};

// ---- parser ----

// Builds the value like Boost.JSON's own parser does, except for numbers:
// Boost's double conversion can be off by one unit in the last place, which
// would change the bytes of a signed record read and written again. Doubles
// are converted again from their text, which is correctly rounded.
class ValueBuilder {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  ValueBuilder(unsigned char* scratch, std::size_t scratchSize) : stack_(json::storage_ptr(), scratch, scratchSize) {
    stack_.reset();
  }

  json::value release() { return stack_.release(); }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    stack_.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    stack_.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    pending_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view s, json::error_code&) {
    // "-0" stays a negative zero so that it is written back as "-0".
    if (i == 0 && numberText(s).starts_with('-'))
      stack_.push_double(-0.0);
    else
      stack_.push_int64(i);
    pending_.clear();
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    stack_.push_uint64(u);
    pending_.clear();
    return true;
  }
  bool on_double(double approx, json::string_view s, json::error_code& ec) {
    const std::string_view text = numberText(s);
    double d = approx;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), d);
    pending_.clear();
    if (res.ec == std::errc::result_out_of_range) {
      // Out of range one way or the other; the rough value tells which.
      if (std::fabs(approx) >= 1) {
        ec = json::error::exponent_overflow;
        return false;
      }
      d = std::signbit(approx) ? -0.0 : 0.0;
    }
    stack_.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // The whole text of the number just ended, which may have come in parts.
  std::string_view numberText(json::string_view last) {
    if (pending_.empty()) return {last.data(), last.size()};
    pending_.append(last.data(), last.size());
    return pending_;
  }

  json::value_stack stack_;
  std::string pending_;
};

std::string parseError(const json::error_code& ec, std::size_t offset) {
  if (ec == json::error::too_deep) return "JSON demasiado anidado";
  std::string reason;
  if (ec == json::error::extra_data)
    reason = "sobran datos tras el valor";
  else if (ec == json::error::incomplete)
    reason = "texto incompleto";
  else if (ec == json::error::exponent_overflow)
    reason = "número fuera de rango";
  else if (ec == json::error::syntax)
    reason = "error de sintaxis o UTF-8 no válido";
  else if (ec == json::error::illegal_leading_surrogate || ec == json::error::illegal_trailing_surrogate)
    reason = "escape \\u de un carácter no válido";
  else if (ec == json::error::expected_hex_digit)
    reason = "escape \\u incompleto";
  else
    reason = ec.message();
  return fmt::format("JSON no válido: {} (byte {})", reason, offset);
}

std::string write(const json::value& value, bool indented) {
  std::string out;
  out.reserve(256);  // most values are small records; larger ones grow geometrically
  Writer(out, indented).write(value, 0);
  return out;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Copy a whole run of characters that need no escape at once.
      std::size_t end = i;
      while (end < s.size() && isPlainASCII(static_cast<unsigned char>(s[end]))) ++end;
      if (end > i) {
        out.append(s.substr(i, end - i));
        i = end;
      } else {
        appendEscapedASCII(out, c);
        ++i;
      }
      continue;
    }
    const Sequence seq = scanSequence(s.substr(i));
    const std::string_view bytes = s.substr(i, seq.length);
    if (!seq.valid)
      out += "\\ufffd";
    else if (isLineSeparator(bytes))
      out += bytes.back() == '\xA8' ? "\\u2028" : "\\u2029";
    else
      out += bytes;
    i += seq.length;
  }
  out += '"';
}

std::string WriteCompact(const json::value& value) { return write(value, false); }

std::string WriteIndented(const json::value& value) { return write(value, true); }

std::expected<json::value, std::string> ParseJSON(std::string_view text, ParseLimits limits) {
  if (text.size() > limits.maxBytes) return std::unexpected("JSON demasiado grande");
  json::parse_options options;
  options.max_depth = limits.maxDepth;
  std::array<unsigned char, kParseScratchBytes> scratch;
  json::basic_parser<ValueBuilder> parser(options, scratch.data(), scratch.size());
  json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = json::error::extra_data;
  if (ec) return std::unexpected(parseError(ec, used));
  return parser.handler().release();
}

}  // namespace korvel::util
