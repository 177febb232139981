#include "servers/origin.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "url/url.hpp"

namespace varnel::servers {
namespace {

// origin is the expected result, and kNone means the text is refused.
struct Typed {
  std::string text;
  std::optional<std::string> origin;
};

// gtest finds this overload through the argument's namespace and uses it to name failing
// parameters.
void PrintTo(const Typed& typed, std::ostream* os) {
  *os << testing::PrintToString(typed.text) << " -> "
      << testing::PrintToString(typed.origin.value_or("(none)"));
}

class NormalizeAddress : public testing::TestWithParam<Typed> {};

TEST_P(NormalizeAddress, GivesTheOriginOrNone) {
  EXPECT_EQ(normalize_address(GetParam().text), GetParam().origin) << GetParam().text;
}

const std::optional<std::string> kNone;

INSTANTIATE_TEST_SUITE_P(
    TypedTexts, NormalizeAddress,
    testing::Values(
        // Case, and white space around the text.
        Typed{"  Example.COM  ", "https://example.com"},
        Typed{"\u00A0example.com\u00A0", "https://example.com"},
        Typed{"\t\u3000\u2028example.com\u205F\n\u0085", "https://example.com"},
        Typed{"HTTPS://EXAMPLE.COM/a/b?q=1#top", "https://example.com"},
        // Schemes and ports.
        Typed{"http://example.com", "http://example.com"},
        Typed{"http://example.com:80", "http://example.com"},
        Typed{"https://example.com:443", "https://example.com"},
        Typed{"example.com:8443", "https://example.com:8443"},
        Typed{"example.com:80", "https://example.com:80"},
        Typed{"example.com:", "https://example.com"}, Typed{"example.com:65536", kNone},
        Typed{"ftp://example.com", kNone}, Typed{"ws://example.com", kNone},
        Typed{"file:///etc/hosts", kNone}, Typed{"https://", kNone},
        // Nothing, or nothing but white space.
        Typed{"", kNone}, Typed{"   ", kNone}, Typed{"\u00A0\u3000\t", kNone},
        // Inside the text nothing is trimmed: the parser decides.
        Typed{"exam ple.com", kNone}, Typed{"exam\tple.com", "https://example.com"},
        // Hosts the parser rewrites.
        Typed{"m\u00FCnchen.example", "https://xn--mnchen-3ya.example"},
        Typed{"[2001:DB8:0:0::1]:3000", "https://[2001:db8::1]:3000"},
        Typed{"192.168.0.1", "https://192.168.0.1"}, Typed{"example.com.", "https://example.com."},
        Typed{"user:secret@example.com/path", "https://example.com"},
        // "://" anywhere means the text is taken as it stands.
        Typed{"example.com/?next=https://other.example", kNone},
        Typed{"http:/example.com", "https://http"}));

// These bytes lie at the ends of the text but are not trimmed as white space.
TEST(NormalizeAddressTrim, DoesNotTakeMalformedUtf8ForWhiteSpace) {
  // An overlong form of U+00A0 and lone or cut-short sequences reach the parser,
  // which refuses them in a host.
  for (const char* typed : {"\xC2"
                            "example.com",
                            "\xC0\xA0"
                            "example.com",
                            "example.com\xA0", "example.com\xE3\x80"}) {
    EXPECT_EQ(normalize_address(typed), std::nullopt) << testing::PrintToString(typed);
  }
}

// Hostile input only has to give nothing or an http(s) origin, without a crash.
TEST(NormalizeAddressHostile, GivesNoneOrAnOriginWithoutCrashing) {
  std::string all_bytes;
  for (int byte = 0; byte < 256; ++byte) {
    all_bytes += static_cast<char>(byte);
  }
  const std::string huge(1 << 20, 'a');
  const std::string inputs[] = {
      all_bytes,
      "\xFF\xFE\xFD",
      std::string("exa\0mple.com", 12),
      "\xED\xA0\x80"
      "example.com",  // a surrogate
      huge,
      huge + ".com",
      "https://" + huge,
      huge + "://",
      std::string(1 << 20, ' ') + "x",
      std::string(1 << 19, '\x85'),
      "http://[" + huge + "]",
  };
  for (const std::string& input : inputs) {
    const auto origin = normalize_address(input);
    if (origin) {
      EXPECT_TRUE(origin->starts_with("https://") || origin->starts_with("http://")) << *origin;
    }
  }
  // A one-mebibyte host label is kept whole.
  EXPECT_EQ(normalize_address(huge + ".com"), "https://" + huge + ".com");
}

// host_of gives the text after the first "://", or the whole text when there is none, and leaves
// ports and brackets in place.
TEST(HostOf, IsTheTextAfterTheFirstSchemeSeparator) {
  EXPECT_EQ(host_of("https://example.com"), "example.com");
  EXPECT_EQ(host_of("https://[2001:db8::1]:3000"), "[2001:db8::1]:3000");
  EXPECT_EQ(host_of("http://example.com:8080"), "example.com:8080");
  EXPECT_EQ(host_of("example.com"), "example.com");
  EXPECT_EQ(host_of("a://b://c"), "b://c");
  EXPECT_EQ(host_of(""), "");
}

// URLs with an opaque origin, the app's own varnel scheme among them, give the string "null".
TEST(UrlOrigin, IsNullForOpaqueOrigins) {
  for (const char* text : {"about:blank", "data:text/plain,hi", "varnel://app/index.html"}) {
    const auto url = url::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->origin(), "null") << text;
  }
}

}  // namespace
}  // namespace varnel::servers
