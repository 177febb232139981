/*
 * Tests parse_instance, which turns an instance's JSON body into InstanceInfo, along with
 * flatten_markdown, collapse_white_space and to_reply_json. The parser is strict about the known
 * keys: "title" must be a string, and "short_description" and "thumbnail" may be a string or null.
 * A known key may appear only once, and nothing may follow the object. Unknown keys are skipped at
 * any depth. The description is flattened from markdown, and the thumbnail becomes the image only
 * with an http or https prefix.
 */
#include "instance/instance.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "instance/markdown.hpp"

namespace varnel::instance {
namespace {

// The origin is passed through unchanged into each InstanceInfo that the tests compare.
const std::string kOrigin = "https://a.example";

std::optional<InstanceInfo> parse(std::string_view body) {
  return parse_instance(kOrigin, body);
}

// The title keeps its surrounding spaces, "*Hi*" is flattened to "Hi", and the thumbnail becomes
// the image.
TEST(ParseInstance, ReadsTheBody) {
  const auto info = parse(
      R"({"title":" Alpha ","short_description":"*Hi*","thumbnail":"https://a.example/t.png"})");
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (InstanceInfo{kOrigin, " Alpha ", "Hi", "https://a.example/t.png"}));
}

// Keys are matched case by case, so "Title" is an unknown key. Null for an optional key reads as
// absent, and a "title" nested inside an unknown value is ignored.
TEST(ParseInstance, AcceptsWhatTheRulesAllow) {
  const char* const bodies[] = {
      R"({"title":"A"})",
      " \t\r\n{\"title\":\"A\"} \t\r\n",
      R"({"t\u0069tle":"A"})",  // keys compare after unescaping
      R"({"title":"A","short_description":null,"thumbnail":null})",
      // Unknown keys, repeated, holding anything, known names nested in them.
      R"({"x":{"title":1,"title":2},"title":"A","x":[1,[{"y":[]}],"s"],"x":null,"y":true,"Title":1})",
  };
  for (const char* body : bodies) {
    const auto info = parse(body);
    ASSERT_TRUE(info) << body;
    EXPECT_EQ(*info, (InstanceInfo{kOrigin, "A", "", std::nullopt})) << body;
  }
  // An empty title is still a title.
  EXPECT_EQ(parse(R"({"title":""})"), (InstanceInfo{kOrigin, "", "", std::nullopt}));
}

// Refused: an empty body, no title, a title of the wrong type, a known key given twice (even with
// the same value, or null the second time), an optional key of the wrong type, and a leading BOM.
// Also refused: anything after the object, including a comment, a vertical tab, a no-break space
// or a NUL, plus a trailing comma, a top level that is not an object, and an unclosed object.
TEST(ParseInstance, RejectsWhatTheRulesForbid) {
  const std::string bodies[] = {
      "",
      " \n",
      "{}",
      R"({"Title":"A"})",
      R"({"title":null})",
      R"({"title":1})",
      R"({"title":["A"]})",
      R"({"title":"A","title":"A"})",
      R"({"title":"A","short_description":"x","short_description":null})",
      R"({"title":"A","short_description":1})",
      R"({"title":"A","thumbnail":false})",
      R"({"title":"A","thumbnail":{}})",
      "\xEF\xBB\xBF{\"title\":\"A\"}",
      R"({"title":"A"}x)",
      R"({"title":"A"}{})",
      R"({"title":"A"}/**/)",
      "{\"title\":\"A\"}\v",
      "{\"title\":\"A\"}\xC2\xA0",
      std::string("{\"title\":\"A\"}\0", 14),
      R"({"title":"A",})",
      R"(["title","A"])",
      R"("A")",
      R"({"title":"A")",
  };
  for (const std::string& body : bodies) {
    // PrintToString shows NUL and non-ASCII bytes escaped in the failure message.
    EXPECT_EQ(parse(body), std::nullopt) << testing::PrintToString(body);
  }
}

TEST(ParseInstance, SkipsDeeplyNestedUnknownValues) {
  const std::size_t depth = 200000;
  // "x" holds 200000 nested empty arrays, and "y" holds the same depth with a numeric "title" at
  // the bottom. Both must be skipped so that the real title is found.
  const std::string body = "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') +
                           ",\"y\":" + std::string(depth, '[') + "{\"title\":1}" +
                           std::string(depth, ']') + ",\"title\":\"A\"}";
  ASSERT_TRUE(parse(body));
  EXPECT_EQ(parse(body)->title, "A");
}

TEST(ParseInstance, ImageOnlyForHttpAndHttpsPrefixes) {
  struct Case {
    std::string thumbnail;
    std::optional<std::string> image;
  };
  const Case cases[] = {
      {"https://a.example/t.png", "https://a.example/t.png"},
      {"http://a.example/t.png", "http://a.example/t.png"},
      {"http://", "http://"},
      {"https://", "https://"},
      {"HTTPS://a.example/t.png", std::nullopt},
      {"Http://a.example/t.png", std::nullopt},
      {"//a.example/t.png", std::nullopt},
      {"ftp://a.example/t.png", std::nullopt},
      {"/t.png", std::nullopt},
      {" https://a.example/t.png", std::nullopt},
      {"http:/a.example", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // The thumbnail is spliced into the JSON unescaped, which works because no case holds a quote
    // or a backslash.
    const auto info = parse(R"({"title":"A","thumbnail":")" + c.thumbnail + "\"}");
    ASSERT_TRUE(info) << c.thumbnail;
    EXPECT_EQ(info->image, c.image) << c.thumbnail;
  }
}

// The output is one line: runs of white space become one space, and the ends are trimmed. Emphasis
// markers are dropped without adding a space, so "**strong**_em_" gives "strongem". HTML blocks go
// entirely, while inline tags lose only their markup. Links keep their text, images keep their alt
// text, and known entities are decoded.
TEST(FlattenMarkdown, GivesOneLineOfText) {
  struct Case {
    const char* markdown;
    const char* text;
  };
  const Case cases[] = {
      {"", ""},
      {" \n\t\n", ""},
      {"\n\n Hello  \n\n\n  *world* \n\n", "Hello world"},
      {"line one\nline two", "line one line two"},
      {"hard  \nbreak\\\nagain", "hard break again"},
      {"**strong**_em_ plain", "strongem plain"},
      {"- a\n- b", "a b"},
      {"1. one\n2. two\n\n   still two", "one two still two"},
      {"- a\n  - b\n- c", "a b c"},
      {"> quoted\n> text", "quoted text"},
      {"# Title\nbody", "Title body"},
      {"Setext\n===\nbody", "Setext body"},
      {"a\n\n---\n\nb", "a b"},
      {"a\n\n***\nb", "a b"},
      // Tags inside a paragraph go, the text between them stays.
      {"Some <b>bold</b> text <!-- note --> end", "Some bold text end"},
      // A line that starts with a block tag opens an HTML block, up to a blank line.
      {"<p>hidden\nstill hidden</p>\n\nshown", "shown"},
      {"before\n\n<div>\n*hidden*\n</div>\n\nafter", "before after"},
      {"[site](https://a.example/s \"t\") and ![logo](https://a.example/l.png)", "site and logo"},
      {"[![alt](https://a.example/i.png)](https://a.example)", "alt"},
      {"[ref]\n\n[ref]: https://a.example/r", "ref"},
      {"<https://a.example/x> <me@a.example>", "https://a.example/x me@a.example"},
      {"Run `a  *b*` now", "Run a *b* now"},
      {"``a ` b``", "a ` b"},
      {"text\n\n    code line 1\n    code line 2\n\nafter", "text code line 1 code line 2 after"},
      {"```js\nfenced  code\n```\nnext", "fenced code next"},
      {"caf&eacute; &amp; &#x41; &#65; &nosuch;", "caf\xC3\xA9 & A A &nosuch;"},
      {"\\*not emphasis\\* \\<b\\>", "*not emphasis* <b>"},
      // Extensions stay off: these are ordinary text.
      {"~~strike~~ [^1] $x$", "~~strike~~ [^1] $x$"},
      {"- [ ] task", "[ ] task"},
      {"| a | b |\n|---|---|\n| 1 | 2 |", "| a | b | |---|---| | 1 | 2 |"},
      {"\"quotes\" -- and...", "\"quotes\" -- and..."},
      // Unicode white space collapses too.
      {"a\xE3\x80\x80\xE3\x80\x80"
       "b\xC2\xA0"
       "c\xE2\x80\xA8"
       "d\xE2\x80\x83",
       "a b c d"},
      // Not white space: zero width space, U+FEFF.
      {"a\xE2\x80\x8B"
       "b\xEF\xBB\xBF",
       "a\xE2\x80\x8B"
       "b\xEF\xBB\xBF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(flatten_markdown(c.markdown), c.text) << testing::PrintToString(c.markdown);
  }
}

// Here the heading gives "Hi", the HTML block is dropped, and the list items become "a b".
TEST(FlattenMarkdown, ReachesTheDescription) {
  const auto info = parse(R"({"title":"A","short_description":"# Hi\n\n<p>x</p>\n\n- *a*\n- b"})");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->description, "Hi a b");
}

// Bytes that are not valid UTF-8 are kept as text, and the cut-short "\xE3\x80" is not taken for
// an ideographic space. Only the real spaces collapse, and a leading one is trimmed.
TEST(CollapseWhiteSpace, TreatsUndecodableBytesAsText) {
  EXPECT_EQ(collapse_white_space("\xFF  \xE3\x80"), "\xFF \xE3\x80");
  EXPECT_EQ(collapse_white_space(" \xC2"), "\xC2");
}

// Keys come out in the fixed order origin, title, description, image. A quote, a backslash, a
// newline and U+0001 are escaped, UTF-8 letters go through as raw bytes, and an absent image is
// written as null.
TEST(InstanceReply, IsCompactInKeyOrder) {
  EXPECT_EQ(to_reply_json({kOrigin, "A \"q\" \\ \xC3\xA9\x01", "d\n", "http://"}),
            R"({"origin":"https://a.example","title":"A \"q\" \\ )"
            "\xC3\xA9"
            R"(\u0001","description":"d\n","image":"http://"})");
  EXPECT_EQ(to_reply_json({kOrigin, "", "", std::nullopt}),
            R"({"origin":"https://a.example","title":"","description":"","image":null})");
}

}  // namespace
}  // namespace varnel::instance
