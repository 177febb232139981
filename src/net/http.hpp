#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

namespace varnel::net {

// The largest bodies the client reads; a longer one fails like a cut
// connection. A whole web page may be large; a JSON answer never needs more.
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxJsonBodyBytes = 1024 * 1024;

// Statuses a request accepts; any other status is reported without reading
// the body.
struct StatusRange {
  long first = 200;
  long last = 299;
};

struct GetRequest {
  std::string url;
  StatusRange accept;
  // Sent as "Authorization: Bearer {token}" to the origin of `url` only, and
  // never over plain http once the request began on https: once a redirect
  // leaves that origin, the rest of the chain goes without it. A token with a
  // control character other than tab, or DEL, fails the request unsent.
  std::optional<std::string> bearer_token;
  std::size_t max_body_bytes = kMaxBodyBytes;
};

struct Response {
  std::string final_url;  // after redirects, as the URL parser serialises it
  long status = 0;
  std::string body;  // UTF-8; each invalid sequence replaced by U+FFFD
};

// No complete answer: client, URL, connection, TLS, time-out, redirects,
// a header value that is not allowed, or a failed or oversized body.
struct Unreachable {};

// The server answered with a status outside `accept`; the body was not read.
struct RejectedStatus {
  long status = 0;
};

using GetResult = std::variant<Response, Unreachable, RejectedStatus>;

// One GET with a fresh client: 10 s for the whole exchange, at most 10
// redirects, http and https only, HTTP/1.1, full certificate verification.
// Blocks the calling thread; never call it on the GUI thread.
GetResult get(const GetRequest& request);

}  // namespace varnel::net
