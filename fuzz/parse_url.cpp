// The URL parser: any bytes, alone and against bases of every kind; when the
// input holds a newline, the text after the first one is the base.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "servers/origin.hpp"
#include "url/url.hpp"

namespace {

using varnel::url::Url;

void check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

// A special URL with every component, a file URL on a drive, an opaque path.
const std::vector<Url>& fixed_bases() {
  static const std::vector<Url> bases = [] {
    std::vector<Url> out;
    for (const char* text :
         {"https://user:pass@example.org:8080/a/b?c#d", "file:///C:/a/b?c#d", "sc:opaque?q#f"}) {
      auto base = varnel::url::parse(text);
      check(base.has_value());
      out.push_back(std::move(*base));
    }
    return out;
  }();
  return bases;
}

// Every getter runs; what the record serialises to parses back to the same text.
void check_parsed(const Url& url) {
  const std::string href = url.href();
  const std::string without_fragment = url.href_without_fragment();
  check(href.starts_with(without_fragment));
  check(href.size() == without_fragment.size() || href[without_fragment.size()] == '#');
  check(url.protocol() == url.scheme + ":");
  check(!url.port || url.port != varnel::url::default_port(url.scheme));
  (void)url.is_special();
  (void)url.includes_credentials();
  (void)url.hostname();
  (void)url.host_and_port();
  (void)url.port_text();
  (void)url.pathname();
  (void)url.search();
  (void)url.hash();

  const auto again = varnel::url::parse(href);
  check(again.has_value());
  check(again->href() == href);

  // A tuple origin is itself a URL whose origin it is.
  const std::string origin = url.origin();
  check(again->origin() == origin);
  if (origin != "null") {
    const auto origin_url = varnel::url::parse(origin);
    check(origin_url.has_value());
    check(origin_url->origin() == origin);
  }
}

void parse_and_check(std::string_view input, const Url* base) {
  if (const auto url = varnel::url::parse(input, base)) {
    check_parsed(*url);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  parse_and_check(input, nullptr);
  for (const Url& base : fixed_bases()) {
    parse_and_check(input, &base);
  }
  if (const auto newline = input.find('\n'); newline != std::string_view::npos) {
    if (const auto base = varnel::url::parse(input.substr(newline + 1))) {
      parse_and_check(input.substr(0, newline), &*base);
    }
  }

  // An address that normalises is an origin, and normalising it again keeps it.
  if (const auto address = varnel::servers::normalize_address(input)) {
    check(varnel::servers::normalize_address(*address) == address);
    check(!varnel::servers::host_of(*address).empty());
  }
  return 0;
}
