/*
 * Table-driven tests of the UTF-8 helpers. to_valid must leave valid text unchanged, including
 * embedded NUL bytes, and must put one replacement sequence in place of each maximal ill-formed
 * subpart. shortened must cap text at a number of characters and spend the last slot on an
 * ellipsis when it cuts.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace {

using varnel::utf8::shortened;
using varnel::utf8::to_valid;

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Utf8, ToValidReplacesEachMaximalSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain \xC3\xA9 text", "plain \xC3\xA9 text"},
      {"\xFF", kReplacement},
      {"a\xC3", "a" + kReplacement},  // cut short at the end
      {"\xE2\x82", kReplacement},     // one subpart, one replacement
      {"\xE2\x82x", kReplacement + "x"},
      {"\xC0\xAF", kReplacement + kReplacement},                     // overlong lead
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},  // surrogate
      {"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    // PrintToString prints the input with escapes, so a failing case made of raw bytes stays
    // readable.
    EXPECT_EQ(to_valid(c.in), c.out) << testing::PrintToString(c.in);
  }
}

// Each ill-formed subsequence counts as one character and is never split.
TEST(Utf8, ShortenedCountsCharactersAndKeepsWholeSequences) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const std::string ellipsis = "\u2026";
  // With a maximum of 3, a three-character text is kept whole, while a four-character text becomes
  // two characters plus the ellipsis; a maximum of 1 leaves only the ellipsis.
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "ab" + ellipsis},
      {"abcd", 1, ellipsis},
      {"\xFF\xFF\xFF", 3, "\xFF\xFF\xFF"},
      {"\xFF\xFF\xFF\xFF", 3, "\xFF\xFF" + ellipsis},
      {"\xE2\x82\xE2\x82x", 2, "\xE2\x82" + ellipsis},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9" + ellipsis},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortened(c.in, c.max), c.out) << testing::PrintToString(c.in) << " " << c.max;
  }
}

}  // namespace
