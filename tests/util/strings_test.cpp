/*
 * Checks text helpers that cut, split, quote and count strings, mostly where byte lengths and
 * UTF-8 characters disagree.
 */
#include "util/strings.hpp"

#include <gtest/gtest.h>

namespace korvel::util {
namespace {

// The limit counts bytes, and a character that does not fit whole is dropped.
TEST(StringsTest, CutUTF8NeverSplitsACharacter) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"casa", 10, "casa"},
      {"casa", 2, "ca"},
      {"año", 2, "a"},         // ñ is two bytes: cut before it
      {"año", 3, "añ"},
      {"a😀b", 4, "a"},        // four-byte emoji does not fit in 3 free bytes
      {"a😀b", 5, "a😀"},
      {"", 0, ""},
      {"ab\xFF\xFE", 3, "ab\xFF"},  // invalid bytes are single units
  };
  for (const auto& c : cases) EXPECT_EQ(CutUTF8(c.in, c.max), c.out) << c.in << " " << c.max;
}

TEST(StringsTest, AbbreviateMarksOnlyWhatItCut) {
  EXPECT_EQ(Abbreviate("exactamente-16by", 16), "exactamente-16by");
  // The mark comes on top of the limit: 16 bytes are kept and the ellipsis adds three more.
  EXPECT_EQ(Abbreviate("exactamente-17byt", 16), "exactamente-17by…");
  EXPECT_EQ(Abbreviate("quince-bytes-añ", 15), "quince-bytes-a…");  // never half a character
}

TEST(StringsTest, SplitTrimmedDropsEmptyPieces) {
  EXPECT_EQ(SplitTrimmed(" /ip4/1.2.3.4/tcp/1 , ,/ip4/5.6.7.8/tcp/2,, ", ','),
            (std::vector<std::string>{"/ip4/1.2.3.4/tcp/1", "/ip4/5.6.7.8/tcp/2"}));
  EXPECT_TRUE(SplitTrimmed("  ", ',').empty());
}

TEST(StringsTest, QuoteEscapesWhatIsNotPrintable) {
  EXPECT_EQ(Quote("ana"), "\"ana\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // Control characters without a short escape become \x and two hex digits, as do invalid bytes,
  // while valid non-ASCII letters stay readable.
  EXPECT_EQ(Quote("\n\t\x01\x7f"), "\"\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(Quote("ñ\xff"), "\"ñ\\xff\"");
  // Seven characters, although the text takes nine bytes.
  EXPECT_EQ(CountCodePoints("ñandú12"), 7u);
}

}  // namespace
}  // namespace korvel::util
