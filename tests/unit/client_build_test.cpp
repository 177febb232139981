/*
 * Checks parse_client_build against a table of page texts, each paired with the build it must
 * yield or with none.
 */
#include "instance/client_build.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace varnel::instance {
namespace {

TEST(ParseClientBuild, ReadsTheFirstQuotedKey) {
  struct Case {
    std::string page;
    std::optional<std::string> build;
  };
  // The cases fix the rules. The key must be the exact, case-sensitive, double-quoted
  // toolbarBuild. ASCII whitespace and the two multi-byte sequences may surround the colon, but a
  // zero width space or a stray 0xFF byte may not. The value must be a non-empty double-quoted
  // string, taken raw up to the next quote, so escapes are not undone and spaces are kept. Only
  // the first occurrence of the key is tried.
  const Case cases[] = {
      {R"(x={"toolbarBuild":"abc"})", "abc"},
      {"\"toolbarBuild\" \t\n:\r\n \"abc\"", "abc"},
      {"\"toolbarBuild\"\xC2\xA0:\xE3\x80\x80\"abc\"", "abc"},
      {R"("toolbarBuild":" a b ")", " a b "},
      {R"("toolbarBuild":" ")", " "},
      {R"("toolbarBuild":"a\"b")", "a\\"},
      {R"("toolbarBuild":"v1","toolbarBuild":"v2")", "v1"},
      // Not found.
      {"", std::nullopt},
      {R"('toolbarBuild':'abc')", std::nullopt},
      {R"({toolbarBuild:"abc"})", std::nullopt},
      {R"("ToolbarBuild":"abc")", std::nullopt},
      {R"(&quot;toolbarBuild&quot;:&quot;abc&quot;)", std::nullopt},
      // Found, but no readable value.
      {R"("toolbarBuild":"")", std::nullopt},
      {R"("toolbarBuild":"abc)", std::nullopt},
      {R"("toolbarBuild":)", std::nullopt},
      {R"("toolbarBuild")", std::nullopt},
      {R"("toolbarBuild":12)", std::nullopt},
      {R"("toolbarBuild":true)", std::nullopt},
      {R"("toolbarBuild":null)", std::nullopt},
      {R"("toolbarBuild":{"v":"abc"})", std::nullopt},
      {"\"toolbarBuild\"\xE2\x80\x8B:\"abc\"", std::nullopt},  // zero width space
      {"\"toolbarBuild\"\xFF:\"abc\"", std::nullopt},
      // Only the first occurrence counts.
      {R"(["toolbarBuild"], {"toolbarBuild":"abc"})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_client_build(c.page), c.build) << c.page;
  }
}

}  // namespace
}  // namespace varnel::instance
