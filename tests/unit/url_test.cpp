// Behaviour this project relies on that the shared URL test data leaves open.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "url/url.hpp"

namespace varnel::url {
namespace {

// One parse input and the origin string its Url must report.
struct OriginCase {
  std::string_view input;
  std::string_view origin;
};

TEST(Url, Origin) {
  // Opaque schemes and file URLs give "null"; the others show a lowercased host, drop the default
  // port (443 for https) but keep a non-default one such as 444, and a blob URL takes the origin
  // of the URL inside it.
  const OriginCase cases[] = {
      {"about:blank", "null"},
      {"data:text/html,<p>hi</p>", "null"},
      {"varnel://app/index.html", "null"},
      {"file:///home/user/index.html", "null"},
      {"https://EXAMPLE.com:443/x", "https://example.com"},
      {"http://[::1]:3000/", "http://[::1]:3000"},
      {"http://127.1:8080/", "http://127.0.0.1:8080"},
      {"wss://Example.COM:444/socket", "wss://example.com:444"},
      {"blob:https://example.com/uuid", "https://example.com"},
  };
  for (const auto& c : cases) {
    auto url = parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->origin(), c.origin) << c.input;
  }
}

TEST(Url, HostileInputDoesNotCrash) {
  // Each input stresses one part of the parser: a megabyte-long path, host, query with fragment,
  // bracketed host and port, raw invalid bytes, embedded NUL bytes, and a path of 100000 "../"
  // segments.
  const std::string megabyte(1 << 20, 'a');
  std::string dot_dots = "http://h/";
  for (int i = 0; i < 100000; ++i)
    dot_dots += "../";

  const std::string inputs[] = {
      "https://example.com/" + megabyte,
      "https://" + megabyte + ".com/",
      "https://example.com/?" + megabyte + "#" + megabyte,
      "http://[" + megabyte + "]/",
      "http://h:" + megabyte + "/",
      std::string("http://ex\xff\xfe"
                  "ample.com/"),
      std::string("http://h/\xc3\x28\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82"),
      std::string("sc://\xc0\xaf/\x80?\xf8#\xff"),
      std::string("\0http://h/\0", 11),
      dot_dots,
  };
  for (const auto& input : inputs) {
    auto url = parse(input);
    // Rejecting an input is allowed; the test fails only on a crash or on a result whose href does
    // not reparse to the same href.
    if (url) {
      // Whatever parsed must serialise to something that parses the same way.
      auto again = parse(url->href());
      ASSERT_TRUE(again) << url->href().substr(0, 100);
      EXPECT_EQ(again->href(), url->href());
    }
  }
}

struct HrefCase {
  std::string_view input;
  std::string_view href;  // empty when parsing must fail
};

TEST(Url, InvalidUtf8BecomesReplacementCharacter) {
  const HrefCase cases[] = {
      {"http://h/a\xff"
       "b?\xc3#\xe2\x82",
       "http://h/a%EF%BF%BDb?%EF%BF%BD#%EF%BF%BD"},
      // Bytes are decoded before tabs are dropped, so the tab splits the sequence in two.
      {"http://h/\xe2\t\x82", "http://h/%EF%BF%BD%EF%BF%BD"},
      {"sc://h\xed\xa0\x80/", "sc://h%EF%BF%BD%EF%BF%BD%EF%BF%BD/"},
      {"http://ex\xff"
       "ample.com/",
       ""},
      {"http://ex%ff"
       "ample.com/",
       ""},
  };
  for (const auto& c : cases) {
    auto url = parse(c.input);
    // An empty expected href marks a case that must fail to parse, as with an invalid byte in the
    // host, whether raw or percent-encoded.
    if (c.href.empty()) {
      EXPECT_FALSE(url) << c.input;
    } else {
      ASSERT_TRUE(url) << c.input;
      EXPECT_EQ(url->href(), c.href);
    }
  }
}

TEST(Url, LongInternationalHostIsConvertedWhole) {
  // Long enough that the converted name outgrows any small fixed buffer.
  std::string host;
  std::string expected;
  // Each of the 200 labels becomes the same ASCII label, so the expected hostname is built in step
  // with the input.
  for (int i = 0; i < 200; ++i) {
    host +=
        "B\xc3\xbc"
        "cher.";
    expected += "xn--bcher-kva.";
  }
  auto url = parse("https://" + host + "/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->hostname(), expected);
}

TEST(Url, ManyDotDotSegmentsStopAtTheRoot) {
  // Two real segments are followed by 10000 ".." segments; the surplus ones are ignored at the
  // root instead of making the parse fail, which leaves only "c".
  std::string input = "http://h/a/b/";
  for (int i = 0; i < 10000; ++i)
    input += "../";
  input += "c";
  auto url = parse(input);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "http://h/c");
}

}  // namespace
}  // namespace varnel::url
