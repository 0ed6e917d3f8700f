/*
 * Pins down the exact bytes the JSON writer produces and what the parser accepts. Tables of input
 * and expected text drive most tests, and the helpers turn a call into a plain string or value so
 * that a failure is reported with its input. Many cases go through both directions, text to value
 * to text, because equal values must always come out as equal bytes. The last group covers the
 * size and depth limits and the error messages, which callers can tell apart.
 */
#include "util/json.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace korvel::util {
namespace {

namespace json = boost::json;

std::string quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

// Reports a parse failure without stopping the test, since a function that returns a value cannot
// use ASSERT. The caller then goes on with a null value.
json::value parsed(std::string_view text) {
  auto v = ParseJSON(text);
  EXPECT_TRUE(v) << text << ": " << v.error();
  return v ? *v : json::value();
}

// Builds text with exactly depth open containers: depth 2 gives [[]] for brackets and
// {"k":{"k":0}} for braces. An object needs a value after its innermost key, hence the 0.
std::string nested(std::size_t depth, char open, char close, std::string_view inner = "") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open == '{' ? "{\"k\":" : "[";
  s += inner.empty() ? (open == '{' ? "0" : "") : inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// ---- strings ----

struct QuoteCase {
  const char* name;
  std::string_view input;
  std::string_view expected;  // without the surrounding quotes
};

constexpr QuoteCase kQuoteCases[] = {
    {"plain", "hola mundo", "hola mundo"},
    {"empty", "", ""},
    {"quote and backslash", R"(a"b\c)", R"(a\"b\\c)"},
    {"short escapes", "\b\f\n\r\t", R"(\b\f\n\r\t)"},
    {"NUL", std::string_view("a\0b", 3), R"(a\u0000b)"},
    {"other controls", "\x01\x0b\x1f", R"(\u0001\u000b\u001f)"},
    {"DEL stays", "\x7f", "\x7f"},
    {"html characters", "<a>&", R"(\u003ca\u003e\u0026)"},
    {"line separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", R"(a\u2028b\u2029)"},
    {"U+2027 stays", "\xE2\x80\xA7", "\xE2\x80\xA7"},
    {"two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
    {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"edges of the valid ranges", "\xC2\x80\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
     "\xC2\x80\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
    {"lone continuation", "a\x80z", R"(a\ufffdz)"},
    {"truncated then ASCII", "a\xE2\x82z", R"(a\ufffdz)"},
    {"truncated at the end", "a\xF0\x9F\x98", R"(a\ufffd)"},
    {"overlong two-byte", "\xC0\xAF", R"(\ufffd\ufffd)"},
    {"overlong three-byte", "\xE0\x80\xAF", R"(\ufffd\ufffd\ufffd)"},
    {"surrogate", "\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
    {"FF and FE", "\xFF\xFE", R"(\ufffd\ufffd)"},
    {"invalid then valid", "\xFF\xC3\xA9", "\\ufffd\xC3\xA9"},
    {"lead followed by lead", "\xC3\xC3\xA9", "\\ufffd\xC3\xA9"},
};

TEST(JsonQuote, EscapesTable) {
  for (const auto& c : kQuoteCases) {
    SCOPED_TRACE(c.name);
    std::string want = "\"";
    want += c.expected;
    want += '"';
    EXPECT_EQ(quoted(c.input), want);
  }
}

TEST(JsonQuote, AppendsToExistingText) {
  std::string out = "{\"k\":";
  AppendQuoted(out, "v");
  EXPECT_EQ(out, R"({"k":"v")");
}

TEST(JsonQuote, ValidTextRoundTripsThroughTheParser) {
  for (const auto& c : kQuoteCases) {
    SCOPED_TRACE(c.name);
    const json::value v = parsed(quoted(c.input));
    ASSERT_TRUE(v.is_string());
    // A replaced byte cannot be recovered, so only inputs without replacements must come back
    // unchanged.
    if (std::string_view(c.expected).find("\\ufffd") == std::string_view::npos) {
      EXPECT_EQ(std::string_view(v.get_string()), c.input);
    }
  }
}

// ---- numbers ----

struct NumberCase {
  json::value value;
  std::string_view text;
};

// Doubles use the shortest digits that read back as the same value. Plain notation runs from 1e-6
// up to just below 1e21, and the nextafter cases sit one step outside or inside those edges. JSON
// has no NaN or infinity, so these become null.
TEST(JsonWrite, Numbers) {
  const double inf = std::numeric_limits<double>::infinity();
  const NumberCase cases[] = {
      {0, "0"},
      {-1, "-1"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {0.0, "0"},
      {-0.0, "-0"},
      {3.0, "3"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {1e20, "100000000000000000000"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1.25e-6, "0.00000125"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {1e-7, "1e-7"},
      {-1.2345e-10, "-1.2345e-10"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(WriteCompact(c.value), c.text);
    // Indentation applies only inside containers, so a bare number looks the same in both layouts.
    EXPECT_EQ(WriteIndented(c.value), c.text);
  }
}

TEST(JsonWrite, Literals) {
  EXPECT_EQ(WriteCompact(true), "true");
  EXPECT_EQ(WriteCompact(false), "false");
  EXPECT_EQ(WriteCompact(nullptr), "null");
}

// Parsing what the writer made gives the same double, and writing it again
// the same bytes: a signed record survives a trip through a peer.
TEST(JsonParse, DoublesRoundTripExactly) {
  // A fixed seed makes a failure repeatable.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns reach every exponent, including very large and very small values that
    // random decimals would rarely hit.
    const auto d = std::bit_cast<double>(rng());
    // Infinities and NaN are written as null and so cannot round-trip.
    if (!std::isfinite(d)) continue;
    const std::string text = WriteCompact(d);
    const json::value back = parsed(text);
    ASSERT_TRUE(back.is_number()) << text;
    // A whole double such as 3.0 is written as 3 and comes back as an integer, so that branch
    // compares by value. Comparing bits here also tells -0 from 0, which == does not.
    if (back.is_double()) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(back.get_double()), std::bit_cast<std::uint64_t>(d)) << text;
    } else {
      EXPECT_EQ(back.to_number<double>(), d) << text;
    }
    EXPECT_EQ(WriteCompact(back), text);
  }
}

TEST(JsonParse, NumberKinds) {
  EXPECT_EQ(parsed("-9223372036854775808"), json::value(std::numeric_limits<std::int64_t>::min()));
  // The largest unsigned 64-bit value stays an integer; one more no longer fits and turns into a
  // double.
  EXPECT_TRUE(parsed("18446744073709551615").is_uint64());
  EXPECT_TRUE(parsed("18446744073709551616").is_double());
  EXPECT_TRUE(parsed("1.0").is_double());
  EXPECT_EQ(WriteCompact(parsed("1.0")), "1");
  EXPECT_EQ(WriteCompact(parsed("1E3")), "1000");

  // Integers have no negative zero, so -0 must parse as a double to be written back as -0.
  const json::value negZero = parsed("-0");
  ASSERT_TRUE(negZero.is_double());
  EXPECT_TRUE(std::signbit(negZero.get_double()));
  EXPECT_TRUE(parsed("0").is_int64());

  // Numbers too small for a double become zero and keep their sign, whereas 1e400, too large, is
  // rejected as malformed. The sign needs signbit because -0.0 == 0.0.
  EXPECT_EQ(parsed("1e-400"), json::value(0.0));
  EXPECT_TRUE(std::signbit(parsed("-1e-400").get_double()));
  // Correctly rounded, where a quick conversion is one unit off.
  EXPECT_EQ(parsed("5.409760742964738e+124").get_double(), 5.409760742964738e+124);
}

// ---- structure and layout ----

TEST(JsonWrite, KeepsMemberOrderAndNesting) {
  // The keys are added out of alphabetical order, so a writer that sorted them would fail. The
  // last key shows that member names are escaped like string values.
  json::object o;
  o["z"] = 1;
  o["a"] = json::array{1, "x", json::object{}, json::array{}};
  o["m"] = json::object{{"b", nullptr}, {"a", false}};
  o["<\"k\">"] = "v";
  const std::string text = R"({"z":1,"a":[1,"x",{},[]],"m":{"b":null,"a":false},"\u003c\"k\"\u003e":"v"})";
  EXPECT_EQ(WriteCompact(o), text);
  EXPECT_EQ(WriteCompact(parsed(text)), text);
}

TEST(JsonWrite, CanonicalTextSurvivesParseAndWrite) {
  for (std::string_view text : {
           R"({"b":2,"a":1,"c":{"y":[true,false,null],"x":"\u003c\u2028\n"}})",
           R"([-1,0.5,1e+21,1e-7,18446744073709551615,-0,""])",
           "\"\\u0000\\u001f\x7f\xC3\xA9\xEF\xBF\xBD\"",  // a real U+FFFD stays literal
       }) {
    EXPECT_EQ(WriteCompact(parsed(text)), text);
  }
}

// Each level indents by one space, and empty containers stay on one line even when nested.
TEST(JsonWrite, IndentedLayout) {
  struct Case {
    std::string_view compact;
    std::string_view indented;
  };
  for (const auto& c : {
           Case{R"({"a":[1,{}],"b":"x"})", "{\n \"a\": [\n  1,\n  {}\n ],\n \"b\": \"x\"\n}"},
           Case{"{}", "{}"},
           Case{"[]", "[]"},
           Case{R"("\u003c")", R"("\u003c")"},
           Case{"[[[]],{\"k\":{\"j\":[0.5]}}]",
                "[\n [\n  []\n ],\n {\n  \"k\": {\n   \"j\": [\n    0.5\n   ]\n  }\n }\n]"},
       }) {
    SCOPED_TRACE(c.compact);
    const json::value v = parsed(c.compact);
    EXPECT_EQ(WriteIndented(v), c.indented);
    // The indented form must carry the same data, so parsing it and writing it compactly gives the
    // starting text.
    EXPECT_EQ(WriteCompact(parsed(c.indented)), c.compact);
  }
}

// ---- parsing limits and errors ----

TEST(JsonParse, AllowsSurroundingWhiteSpace) {
  EXPECT_EQ(parsed(" \t\r\n{\"a\":1}\n "), (json::object{{"a", 1}}));
}

// Besides syntax errors, the list holds invalid UTF-8, a lone surrogate escape, a raw line break
// in a string and numbers beyond the range of a double. All share one message prefix, unlike the
// size and depth errors.
TEST(JsonParse, RejectsMalformedText) {
  for (std::string_view bad : {
           "",
           "   ",
           "{} x",
           "1 2",
           "{",
           "[1,]",
           "{\"a\":1,}",
           "{'a':1}",
           "// c\n1",
           "NaN",
           "01",
           "\"\xFF\"",
           "\"\xED\xA0\x80\"",
           R"("\ud800")",
           R"("\x")",
           "\"a\nb\"",
           "1e400",
           "-1e400",
       }) {
    SCOPED_TRACE(bad);
    const auto r = ParseJSON(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("JSON no válido: ")) << r.error();
  }
}

TEST(JsonParse, SizeLimit) {
  const std::string text = R"(["abcdef"])";  // 10 bytes
  // The limit is inclusive: 10 bytes pass with maxBytes 10 and fail with 9.
  EXPECT_TRUE(ParseJSON(text, {.maxBytes = 10}));
  const auto r = ParseJSON(text, {.maxBytes = 9});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "JSON demasiado grande");
}

TEST(JsonParse, DepthLimit) {
  for (char open : {'[', '{'}) {
    const char close = open == '[' ? ']' : '}';
    SCOPED_TRACE(open);
    // The default depth limit is 64, also inclusive, and counts arrays and objects alike.
    EXPECT_TRUE(ParseJSON(nested(64, open, close)));
    const auto tooDeep = ParseJSON(nested(65, open, close));
    ASSERT_FALSE(tooDeep);
    EXPECT_EQ(tooDeep.error(), "JSON demasiado anidado");

    EXPECT_TRUE(ParseJSON(nested(3, open, close), {.maxDepth = 3}));
    EXPECT_FALSE(ParseJSON(nested(4, open, close), {.maxDepth = 3}));
  }
  // A bare scalar has depth 0, while even an empty array counts as one level.
  EXPECT_TRUE(ParseJSON("1", {.maxDepth = 0}));
  EXPECT_FALSE(ParseJSON("[]", {.maxDepth = 0}));
}

TEST(JsonParse, ErrorSaysWhere) {
  const auto r = ParseJSON("[1,2,]");
  ASSERT_FALSE(r);
  // Offsets count from zero: in [1,2,] the closing bracket that breaks the syntax is byte 5.
  EXPECT_NE(r.error().find("byte 5"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace korvel::util
