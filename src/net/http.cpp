#include "net/http.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "url/url.hpp"
#include "util/utf8.hpp"

namespace varnel::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTotalTimeout = std::chrono::seconds(10);
constexpr int kMaxRedirects = 10;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool curl_ready() {
  // Done once, before any handle exists, so that concurrent first calls are safe.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

bool is_http(const url::Url& url) {
  return url.scheme == "http" || url.scheme == "https";
}

// Control characters other than tab, and DEL, would end or split the header line.
bool allowed_in_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return false;
    }
  }
  return true;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != prefix[i]) {
      return false;
    }
  }
  return true;
}

std::string_view trim_header_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// One request/response exchange with one server, without following redirects.
// The transfer is cut as soon as the response head shows that the body is not
// wanted, so neither a rejected nor a redirect response body is ever read.
class Hop {
 public:
  enum class Outcome { kFailed, kRedirect, kRejected, kAccepted };

  Hop(const url::Url& url, StatusRange accept, std::size_t max_body_bytes)
      : url_(url), accept_(accept), max_body_bytes_(max_body_bytes) {}

  Outcome run(const curl_slist* headers, Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return Outcome::kFailed;
    }

    Easy easy(curl_easy_init());
    if (!easy) {
      return Outcome::kFailed;
    }
    handle_ = easy.get();

    const std::string target = url_.href_without_fragment();
    CURLcode set = CURLE_OK;
    const auto option = [&](CURLoption name, auto value) {
      if (set == CURLE_OK) {
        set = curl_easy_setopt(handle_, name, value);
      }
    };
    option(CURLOPT_URL, target.c_str());
    option(CURLOPT_HTTPGET, 1L);
    option(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    option(CURLOPT_PROTOCOLS_STR, "http,https");
    option(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are followed by get(), which decides where the token may go.
    option(CURLOPT_FOLLOWLOCATION, 0L);
    option(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    option(CURLOPT_SSL_VERIFYPEER, 1L);
    option(CURLOPT_SSL_VERIFYHOST, 2L);
    option(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    option(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    // libcurl reads the proxy variables itself but not these two.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
      option(CURLOPT_CAINFO, file);
      option(CURLOPT_PROXY_CAINFO, file);
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
      option(CURLOPT_CAPATH, dir);
      option(CURLOPT_PROXY_CAPATH, dir);
    }
    // Worker threads: no alarm signals, no process-wide signal changes.
    option(CURLOPT_NOSIGNAL, 1L);
    // The time-out also ends a name lookup, but cleaning up the handle would
    // still wait for the resolver thread, for as long as the name servers
    // take; left alone, that thread ends on its own.
    option(CURLOPT_QUICK_EXIT, 1L);
    option(CURLOPT_NOPROGRESS, 1L);
    option(CURLOPT_VERBOSE, 0L);
    // Our headers go to the server only, never to a proxy's CONNECT.
    option(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    option(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    option(CURLOPT_HTTPHEADER, headers);
    option(CURLOPT_HEADERFUNCTION, &Hop::on_header);
    option(CURLOPT_HEADERDATA, this);
    option(CURLOPT_WRITEFUNCTION, &Hop::on_body);
    option(CURLOPT_WRITEDATA, this);
    if (set != CURLE_OK) {
      return Outcome::kFailed;
    }

    const CURLcode done = curl_easy_perform(handle_);
    if (!decided_ && done == CURLE_OK) {
      decide();
    }
    handle_ = nullptr;
    if (!decided_) {
      return Outcome::kFailed;
    }
    // Redirects and rejected statuses end the transfer on purpose.
    if (outcome_ == Outcome::kAccepted && done != CURLE_OK) {
      return Outcome::kFailed;
    }
    return outcome_;
  }

  long status() const { return status_; }
  url::Url& next() { return *next_; }
  std::string& body() { return body_; }

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& hop = *static_cast<Hop*>(self);
    const std::size_t length = size * count;
    if (hop.decided_) {
      return length;  // trailers
    }
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      hop.location_.reset();  // a new response head, after an interim one
    } else if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(hop.handle_, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 100 && status < 200) {
        return length;  // the real response follows
      }
      hop.decide();
      return hop.outcome_ == Outcome::kAccepted ? length : 0;
    } else if (starts_with_ignoring_case(line, "location:") && !hop.location_) {
      hop.location_ = std::string(trim_header_space(line.substr(9)));
    }
    return length;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& hop = *static_cast<Hop*>(self);
    const std::size_t length = size * count;
    if (!hop.decided_) {
      hop.decide();
    }
    if (hop.outcome_ != Outcome::kAccepted) {
      return 0;
    }
    if (length > hop.max_body_bytes_ - hop.body_.size()) {
      return 0;  // fails the read
    }
    hop.body_.append(data, length);
    return length;
  }

  void decide() {
    decided_ = true;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status_);
    if (is_followed_redirect(status_) && location_ && utf8::to_valid(*location_) == *location_) {
      next_ = url::parse(*location_, &url_);
      if (next_) {
        outcome_ = Outcome::kRedirect;
        return;
      }
    }
    // A redirect without a usable Location is a final answer like any other.
    outcome_ = status_ >= accept_.first && status_ <= accept_.last ? Outcome::kAccepted
                                                                   : Outcome::kRejected;
  }

  const url::Url& url_;
  StatusRange accept_;
  std::size_t max_body_bytes_;
  CURL* handle_ = nullptr;
  bool decided_ = false;
  Outcome outcome_ = Outcome::kFailed;
  long status_ = 0;
  std::optional<std::string> location_;
  std::optional<url::Url> next_;
  std::string body_;
};

}  // namespace

GetResult get(const GetRequest& request) {
  const auto deadline = Clock::now() + kTotalTimeout;
  if (!curl_ready()) {
    return Unreachable{};
  }

  std::optional<url::Url> url = url::parse(request.url);
  if (!url || !is_http(*url)) {
    return Unreachable{};
  }

  Slist authorization;
  if (request.bearer_token) {
    if (!allowed_in_header_value(*request.bearer_token)) {
      return Unreachable{};
    }
    const std::string line = "Authorization: Bearer " + *request.bearer_token;
    authorization.reset(curl_slist_append(nullptr, line.c_str()));
    if (!authorization) {
      return Unreachable{};
    }
  }
  const std::string first_origin = url->origin();

  for (int redirects = 0;; ++redirects) {
    // Once the chain leaves the first origin, the token is dropped for good, so
    // it never reaches another server nor travels over plain http after https.
    if (authorization && url->origin() != first_origin) {
      authorization.reset();
    }

    Hop hop(*url, request.accept, request.max_body_bytes);
    switch (hop.run(authorization.get(), deadline)) {
      case Hop::Outcome::kFailed:
        return Unreachable{};
      case Hop::Outcome::kRejected:
        return RejectedStatus{hop.status()};
      case Hop::Outcome::kAccepted:
        return Response{url->href(), hop.status(), utf8::to_valid(hop.body())};
      case Hop::Outcome::kRedirect:
        if (redirects == kMaxRedirects || !is_http(hop.next())) {
          return Unreachable{};
        }
        url = std::move(hop.next());
        break;
    }
  }
}

}  // namespace varnel::net
