#include "url/url.hpp"

namespace varnel::url {

namespace {

struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> port;
};

constexpr SpecialScheme kSpecialSchemes[] = {
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

const SpecialScheme* find_special(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes) {
    if (s.name == scheme)
      return &s;
  }
  return nullptr;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  const SpecialScheme* s = find_special(scheme);
  return s != nullptr ? s->port : std::nullopt;
}

bool Url::is_special() const {
  return find_special(scheme) != nullptr;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    // A blob URL made for a web page carries that page's URL as its path.
    auto inner = parse(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https"))
      return inner->origin();
    return "null";
  }
  // Special schemes with a network host have a tuple origin; file: is left opaque.
  if (!is_special() || scheme == "file" || !host)
    return "null";
  std::string out = scheme;
  out += "://";
  out += *host;
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  return out;
}

std::string parse_failure_message(std::string_view input) {
  return "invalid URL: " + std::string(input);
}

}  // namespace varnel::url
