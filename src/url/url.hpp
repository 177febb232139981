#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::url {

// A URL record as the WHATWG URL Standard defines it.
struct Url {
  std::string scheme;  // lower case, without the ':'
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised host: IPv6 in brackets, "" for an empty host
  std::optional<std::uint16_t> port;
  bool has_opaque_path = false;
  std::string opaque_path;        // when has_opaque_path
  std::vector<std::string> path;  // segments otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
  bool includes_credentials() const { return !username.empty() || !password.empty(); }

  // Serialisations.
  std::string href() const;  // with fragment
  std::string href_without_fragment() const;
  std::string protocol() const;       // "https:"
  std::string hostname() const;       // host or ""
  std::string host_and_port() const;  // host[:port] or ""
  std::string port_text() const;      // "" or the digits
  std::string pathname() const;
  std::string search() const;  // "" or "?query" (empty query gives "")
  std::string hash() const;    // "" or "#fragment" (empty fragment gives "")

  // ASCII serialisation of the URL's origin; "null" for an opaque origin.
  std::string origin() const;
};

// The basic URL parser. Returns nothing on failure.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// What callers report when `input` does not parse.
std::string parse_failure_message(std::string_view input);

// Default port of a special scheme, if any.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace varnel::url
