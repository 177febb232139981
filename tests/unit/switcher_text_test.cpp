#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "desktop/menu.hpp"

namespace {

using varnel::desktop::switcher_text;
using varnel::servers::Server;

const std::string kEllipsis = "\u2026";

// Joined by append: GCC 12 at -O2 and above takes `"x" + std::string` and
// `std::string + " ..."` for overlapping copies (-Wrestrict).
std::string join(std::initializer_list<std::string_view> pieces) {
  std::string text;
  for (std::string_view piece : pieces) {
    text.append(piece);
  }
  return text;
}

std::string repeat(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) {
    text += piece;
  }
  return text;
}

TEST(SwitcherText, LongTitlesAreCutToEightyCharactersAndTheHostStaysWhole) {
  struct Case {
    std::string title;
    std::string shown;
  };
  const std::string a80 = repeat("a", 80);
  // "é" is two bytes, "€" three and "😀" four: a cut by bytes would split them.
  const Case cases[] = {
      {"Alpha", "Alpha"},
      {a80, a80},
      {join({a80, "b"}), join({repeat("a", 79), kEllipsis})},
      {repeat("\u00e9", 80), repeat("\u00e9", 80)},
      {repeat("\u00e9", 81), join({repeat("\u00e9", 79), kEllipsis})},
      {join({"x", repeat("\u20ac", 100)}), join({"x", repeat("\u20ac", 78), kEllipsis})},
      {repeat("\U0001F600", 1'000'000), join({repeat("\U0001F600", 79), kEllipsis})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title.substr(0, 40));
    EXPECT_EQ(switcher_text(Server{"https://a.test:8443", c.title, std::nullopt}),
              join({c.shown, " (a.test:8443)"}));
  }
}

}  // namespace
