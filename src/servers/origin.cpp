/*
 * Turns a typed server address into an origin, and reads the host back out of one.
 */
#include "servers/origin.hpp"

#include "url/url.hpp"
#include "util/utf8.hpp"

namespace varnel::servers {
std::optional<std::string> normalize_address(std::string_view text) {
  const std::string_view trimmed = utf8::trim_white_space(text);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  std::string candidate;
  if (trimmed.find("://") != std::string_view::npos) {
    candidate = trimmed;
  } else {
    candidate.reserve(trimmed.size() + 8);
    candidate = "https://";
    candidate += trimmed;
  }
  const auto url = url::parse(candidate);
  if (!url) {
    return std::nullopt;
  }
  if (url->scheme != "https" && url->scheme != "http") {
    return std::nullopt;
  }
  if (!url->host || url->host->empty()) {
    return std::nullopt;
  }
  return url->origin();
}

std::string_view host_of(std::string_view origin) {
  const auto separator = origin.find("://");
  if (separator == std::string_view::npos) {
    return origin;
  }
  return origin.substr(separator + 3);
}

}  // namespace varnel::servers
