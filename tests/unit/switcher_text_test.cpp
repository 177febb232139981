#include <gtest/gtest.h>

#include <string>

#include "desktop/menu.hpp"

namespace {

using varnel::desktop::switcher_text;
using varnel::servers::Server;

const std::string kEllipsis = "\u2026";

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
      {a80 + "b", repeat("a", 79) + kEllipsis},
      {repeat("\u00e9", 80), repeat("\u00e9", 80)},
      {repeat("\u00e9", 81), repeat("\u00e9", 79) + kEllipsis},
      {"x" + repeat("\u20ac", 100), "x" + repeat("\u20ac", 78) + kEllipsis},
      {repeat("\U0001F600", 1'000'000), repeat("\U0001F600", 79) + kEllipsis},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title.substr(0, 40));
    EXPECT_EQ(switcher_text(Server{"https://a.test:8443", c.title, std::nullopt}),
              c.shown + " (a.test:8443)");
  }
}

}  // namespace
