#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace {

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
      {"\xC0\xAF", kReplacement + kReplacement},          // overlong lead
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},  // surrogate
      {"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid(c.in), c.out) << testing::PrintToString(c.in);
  }
}

}  // namespace
