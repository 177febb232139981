/*
 * Finds a server's client build by searching its root page as plain text, not by parsing JSON. It
 * reads the first "toolbarBuild" key, then a colon, then a quoted value, with white space allowed
 * around the colon. For example, a page containing {"toolbarBuild" : "abc"} gives "abc".
 */
#include "instance/client_build.hpp"

#include <utility>

#include "net/http.hpp"
#include "util/utf8.hpp"

namespace varnel::instance {
namespace {

constexpr std::string_view kKey = "\"toolbarBuild\"";

// Decodes one UTF-8 character at a time, so multi-byte white space is skipped as well. Invalid
// bytes or the end of the text stop the skip.
std::string_view skip_white_space(std::string_view text) {
  while (true) {
    const auto decoded = utf8::decode_first(text);
    if (!decoded || !utf8::is_white_space(decoded->value)) {
      return text;
    }
    text.remove_prefix(decoded->length);
  }
}

// Takes `c` off the front of `text`; false when `text` starts otherwise.
bool consume(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) {
    return false;
  }
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::optional<std::string> parse_client_build(std::string_view page) {
  // Only the first occurrence of the key counts, wherever it appears in the page.
  const std::size_t key = page.find(kKey);
  if (key == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = skip_white_space(page.substr(key + kKey.size()));
  if (!consume(rest, ':')) {
    return std::nullopt;
  }
  rest = skip_white_space(rest);
  if (!consume(rest, '"')) {
    return std::nullopt;
  }
  // No escapes: the value ends at the next quotation mark, whatever precedes it.
  const std::size_t end = rest.find('"');
  // An empty value or a missing closing quote gives no build, just like a missing key.
  if (end == std::string_view::npos || end == 0) {
    return std::nullopt;
  }
  return std::string(rest.substr(0, end));
}

std::optional<std::string> fetch_client_build(std::string_view origin) {
  std::string url(origin);
  // Appending a slash to the origin fetches the server's root page.
  url += '/';
  const net::GetResult result =
      net::get(net::GetRequest{std::move(url), {200, 299}, std::nullopt, net::kMaxBodyBytes});
  const auto* response = std::get_if<net::Response>(&result);
  // A request that fails gives no build.
  if (response == nullptr) {
    return std::nullopt;
  }
  return parse_client_build(response->body);
}

}  // namespace varnel::instance
