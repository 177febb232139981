/*
 * Exercises varnel::net::get against FakeServer instances on loopback, one behaviour per test:
 * accepted statuses, redirect following and its limit, allowed schemes, certificate checks, the
 * body cap, UTF-8 repair, the headers sent, where a bearer token may go, silence on stdout and
 * stderr, and a proxy taken from the environment. Routes are registered before start(), and each
 * test then reads back what the server recorded through requests() or request_count(). Redirect
 * chains go through the /go route that add_redirect_route() installs. Some tests set or unset
 * process environment variables around a single call.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "net/http.hpp"

namespace {

using testing_support::FakeServer;
using testing_support::RecordedRequest;
using varnel::net::get;
using varnel::net::GetResult;
using varnel::net::kMaxBodyBytes;
using varnel::net::RejectedStatus;
using varnel::net::Response;
using varnel::net::StatusRange;
using varnel::net::Unreachable;

const std::string kReplacement = "\xEF\xBF\xBD";

// Wraps get with the defaults most tests need: no token and any 2xx status accepted.
GetResult fetch(const std::string& url, std::optional<std::string> token = std::nullopt,
                StatusRange accept = {200, 299}) {
  return get({url, accept, std::move(token)});
}

// Renders a result so that failures print readably and tables can compare prefixes; a 201 answer
// gives "Response 201 from <url>", which the status test cuts to the length of "Response 201".
std::string describe(const GetResult& result) {
  if (const auto* response = std::get_if<Response>(&result)) {
    return "Response " + std::to_string(response->status) + " from " + response->final_url;
  }
  if (const auto* rejected = std::get_if<RejectedStatus>(&result)) {
    return "RejectedStatus " + std::to_string(rejected->status);
  }
  return "Unreachable";
}

bool is_unreachable(const GetResult& result) {
  return std::holds_alternative<Unreachable>(result);
}

// A route that redirects to its "to" query parameter with the status in "code".
void add_redirect_route(httplib::Server& server) {
  server.Get("/go", [](const httplib::Request& req, httplib::Response& res) {
    // Without a code parameter the status is 302; "to" may be a path on the same server or a full
    // URL on another one.
    const int code = req.has_param("code") ? std::stoi(req.get_param_value("code")) : 302;
    res.set_redirect(req.get_param_value("to"), code);
  });
}

void add_landing_route(httplib::Server& server) {
  server.Get("/land", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("landed", "text/plain");
  });
}

// The target is appended unencoded, so it must hold no '&' or '#' of its own; a target of "/land"
// with code 307 gives "<origin>/go?code=307&to=/land".
std::string redirect_url(const FakeServer& from, const std::string& to, int code = 302) {
  return from.origin() + "/go?code=" + std::to_string(code) + "&to=" + to;
}

// Copies the recorded requests into the caller's storage and returns a pointer into it, or null
// when no request has exactly this path; the pointer is usable only while storage is neither
// reassigned nor destroyed.
const RecordedRequest* find_request(const FakeServer& server, const std::string& path,
                                    std::vector<RecordedRequest>& storage) {
  storage = server.requests();
  auto it = std::find_if(storage.begin(), storage.end(),
                         [&](const RecordedRequest& r) { return r.path == path; });
  return it == storage.end() ? nullptr : &*it;
}

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
  // Binding port 0 makes the kernel choose a free port; reading it back and closing the socket
  // leaves a port with no listener behind it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(NetGet, StatusIsCheckedAgainstTheAcceptedRange) {
  FakeServer server;
  server.routes().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    // 204 and 304 answers carry no body, so content is set only for the other codes.
    if (res.status != 204 && res.status != 304) {
      res.set_content("body", "text/plain");
    }
  });
  server.routes().Get("/redirect-without-location",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
  server.start();

  struct Case {
    std::string path;
    StatusRange accept;
    std::string expected;
  };
  // Each row gives the path, the accepted range and the expected prefix of describe(); the 302
  // without a Location header is expected as a rejected status rather than a redirect, and 304
  // falls outside 200-299.
  const Case cases[] = {
      {"/status/200", {200, 200}, "Response 200"},
      {"/status/201", {200, 200}, "RejectedStatus 201"},
      {"/status/204", {200, 200}, "RejectedStatus 204"},
      {"/status/201", {200, 299}, "Response 201"},
      {"/status/204", {200, 299}, "Response 204"},
      {"/status/203", {200, 299}, "Response 203"},
      {"/status/304", {200, 299}, "RejectedStatus 304"},
      {"/redirect-without-location", {200, 299}, "RejectedStatus 302"},
      {"/status/401", {200, 299}, "RejectedStatus 401"},
      {"/status/404", {200, 200}, "RejectedStatus 404"},
      {"/status/500", {200, 299}, "RejectedStatus 500"},
  };
  for (const auto& c : cases) {
    const GetResult result = fetch(server.origin() + c.path, std::nullopt, c.accept);
    EXPECT_EQ(describe(result).substr(0, c.expected.size()), c.expected)
        << c.path << " accepting " << c.accept.first << "-" << c.accept.last;
    if (const auto* response = std::get_if<Response>(&result)) {
      // No route here redirects, so the final URL is the one requested.
      EXPECT_EQ(response->final_url, server.origin() + c.path);
      EXPECT_EQ(response->body, response->status == 204 ? "" : "body");
    }
  }
}

TEST(NetGet, RejectedStatusLeavesTheBodyUnread) {
  // The body never ends until the client hangs up: reading it would hit the
  // size cap or the time-out, and draining it would pull gigabytes.
  std::atomic<std::size_t> sent{0};
  {
    FakeServer server;
    server.routes().Get("/missing", [&sent](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_chunked_content_provider("text/plain", [&sent](std::size_t, httplib::DataSink& sink) {
        // Writes 64 KiB per call and never ends the stream, so only the client closing the
        // connection stops it.
        static const std::string chunk(64 * 1024, 'x');
        sent += chunk.size();
        return sink.write(chunk.data(), chunk.size());
      });
    });
    server.start();

    EXPECT_EQ(describe(fetch(server.origin() + "/missing")), "RejectedStatus 404");
  }  // joins the server, so `sent` is final
  // What the socket buffers took before the client hung up; far below this.
  EXPECT_LT(sent.load(), std::size_t{64} << 20);
}

TEST(NetGet, FollowsRedirectsToTheFinalUrl) {
  FakeServer plain;
  FakeServer secure(FakeServer::Scheme::kHttps);
  for (FakeServer* server : {&plain, &secure}) {
    add_redirect_route(server->routes());
    add_landing_route(server->routes());
    server->start();
  }
  const std::string localhost = "http://localhost:" + std::to_string(plain.port());

  struct Case {
    std::string start;
    std::string final_url;
  };
  // One row for each redirect status 301, 302, 303, 307 and 308, mixing absolute targets on
  // another scheme or host name with paths relative to the redirecting server.
  const Case cases[] = {
      {redirect_url(plain, secure.origin() + "/land", 301), secure.origin() + "/land"},
      {redirect_url(plain, localhost + "/land", 302), localhost + "/land"},
      {redirect_url(secure, "/land", 303), secure.origin() + "/land"},
      {redirect_url(plain, "/land", 307), plain.origin() + "/land"},
      {redirect_url(plain, localhost + "/land", 308), localhost + "/land"},
  };
  for (const auto& c : cases) {
    const GetResult result = fetch(c.start);
    const auto* response = std::get_if<Response>(&result);
    ASSERT_NE(response, nullptr) << c.start << ": " << describe(result);
    EXPECT_EQ(response->final_url, c.final_url);
    EXPECT_EQ(response->body, "landed");
  }
  // Every request plain received must be a GET, whichever redirect status led to it.
  for (const auto& request : plain.requests()) {
    EXPECT_EQ(request.method, "GET");
  }
}

TEST(NetGet, FollowsTenRedirectsInARowButNotEleven) {
  FakeServer server;
  server.routes().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int left = std::stoi(req.matches[1]);
    if (left == 0) {
      return res.set_content("done", "text/plain");
    }
    // The status is codes[left % 5], so the chain cycles through all five redirect statuses;
    // /hop/10 starts with codes[0], which is 301.
    const int codes[] = {301, 302, 303, 307, 308};
    res.set_redirect("/hop/" + std::to_string(left - 1), codes[left % 5]);
  });
  server.start();

  // Ten redirects from /hop/10 down to /hop/0 make 11 requests in all.
  const GetResult ten = fetch(server.origin() + "/hop/10");
  ASSERT_TRUE(std::holds_alternative<Response>(ten)) << describe(ten);
  EXPECT_EQ(std::get<Response>(ten).final_url, server.origin() + "/hop/0");
  EXPECT_EQ(server.request_count(), 11u);

  // /hop/11 needs eleven redirects, one more than allowed, and must end as Unreachable rather than
  // as a redirect status.
  EXPECT_TRUE(is_unreachable(fetch(server.origin() + "/hop/11")));
}

TEST(NetGet, SpeaksOnlyHttpAndHttps) {
  FakeServer server;
  add_redirect_route(server.routes());
  server.start();
  const std::string other = "127.0.0.1:" + std::to_string(server.port());

  // Malformed or empty URLs, other schemes, a closed port, and redirects from a live server to
  // other schemes must all end as Unreachable.
  const std::string urls[] = {
      "not a url",
      "",
      "ftp://" + other + "/",
      "file:///etc/hostname",
      "http://127.0.0.1:" + std::to_string(closed_port()) + "/",
      redirect_url(server, "ftp://" + other + "/"),
      redirect_url(server, "file:///etc/hostname"),
      redirect_url(server, "data:text/plain,hello"),
      redirect_url(server, "gopher://" + other + "/"),
  };
  for (const auto& url : urls) {
    EXPECT_TRUE(is_unreachable(fetch(url))) << url;
  }
}

TEST(NetGet, VerifiesCertificatesAndHostNames) {
  struct Case {
    FakeServer::Scheme scheme;
    bool reachable;
  };
  // kHttps is expected to pass verification; kHttpsUntrusted and kHttpsWrongName are expected to
  // fail it and count as Unreachable.
  const Case cases[] = {
      {FakeServer::Scheme::kHttps, true},
      {FakeServer::Scheme::kHttpsUntrusted, false},
      {FakeServer::Scheme::kHttpsWrongName, false},
  };
  for (const auto& c : cases) {
    FakeServer server(c.scheme);
    add_landing_route(server.routes());
    server.start();
    const GetResult result = fetch(server.origin() + "/land");
    EXPECT_EQ(std::holds_alternative<Response>(result), c.reachable)
        << static_cast<int>(c.scheme) << ": " << describe(result);
  }
}

TEST(NetGet, TrustsTheAuthoritiesOfSslCertDir) {
  FakeServer server(FakeServer::Scheme::kHttps);
  add_landing_route(server.routes());
  server.start();
  ::unsetenv("SSL_CERT_FILE");

  // SSL_CERT_FILE has just been removed, so this call cannot take the test authority from that
  // file.
  EXPECT_TRUE(is_unreachable(fetch(server.origin() + "/land")));  // not a system authority
  ::setenv("SSL_CERT_DIR", testing_support::test_ca().dir.c_str(), 1);
  // With SSL_CERT_DIR pointing at the test authority's directory, the same request is expected to
  // succeed.
  const GetResult result = fetch(server.origin() + "/land");
  ::unsetenv("SSL_CERT_DIR");
  EXPECT_TRUE(std::holds_alternative<Response>(result)) << describe(result);
}

TEST(NetGet, ReplacesInvalidUtf8) {
  FakeServer server;
  server.routes().Get("/bytes", [](const httplib::Request&, httplib::Response& res) {
    // The declared charset is latin1, yet the expected body treats the bytes as UTF-8: the valid
    // part stays as it is, and each of the two invalid runs becomes one replacement sequence.
    res.set_content("caf\xC3\xA9 \xFF ok \xE2\x82", "text/plain; charset=latin1");
  });
  server.start();

  const GetResult result = fetch(server.origin() + "/bytes");
  ASSERT_TRUE(std::holds_alternative<Response>(result)) << describe(result);
  EXPECT_EQ(std::get<Response>(result).body, "caf\xC3\xA9 " + kReplacement + " ok " + kReplacement);
}

TEST(NetGet, CapsTheBody) {
  FakeServer server;
  // The next piece of a body of `total` bytes of 'x', from `offset` on.
  const auto piece = [](std::size_t total, std::size_t offset) {
    // Pieces hold at most 256 KiB; for a total of 300000, offset 0 gives 262144 bytes and offset
    // 262144 gives the remaining 37856.
    return std::string(std::min<std::size_t>(256 * 1024, total - offset), 'x');
  };
  server.routes().Get(R"(/sized/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    const std::size_t total = std::stoul(req.matches[1]);
    res.set_content_provider(total, "text/plain",
                             [=](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               const std::string data = piece(total, offset);
                               return sink.write(data.data(), data.size());
                             });
  });
  server.routes().Get(R"(/chunked/(\d+))",
                      [&](const httplib::Request& req, httplib::Response& res) {
                        const std::size_t total = std::stoul(req.matches[1]);
                        res.set_chunked_content_provider(
                            "text/plain", [=](std::size_t offset, httplib::DataSink& sink) {
                              const std::string data = piece(total, offset);
                              if (!sink.write(data.data(), data.size())) {
                                return false;
                              }
                              // The chunked route sends no length header, so it ends the stream
                              // itself once the last byte is out.
                              if (offset + data.size() == total) {
                                sink.done();
                              }
                              return true;
                            });
                      });
  server.start();

  struct Case {
    std::string path;
    bool reachable;
  };
  // Exactly kMaxBodyBytes must arrive whole in either framing, and one byte more must make the
  // request Unreachable rather than truncated.
  const std::string max = std::to_string(kMaxBodyBytes);
  const std::string over = std::to_string(kMaxBodyBytes + 1);
  const Case cases[] = {
      {"/sized/" + max, true},
      {"/chunked/" + max, true},
      {"/sized/" + over, false},
      {"/chunked/" + over, false},
  };
  for (const auto& c : cases) {
    const GetResult result = fetch(server.origin() + c.path);
    ASSERT_EQ(std::holds_alternative<Response>(result), c.reachable)
        << c.path << ": " << describe(result);
    if (c.reachable) {
      const std::string& body = std::get<Response>(result).body;
      EXPECT_EQ(body.size(), kMaxBodyBytes);
      EXPECT_EQ(body.find_first_not_of('x'), std::string::npos);
    }
  }
}

TEST(NetGet, SendsOnlyTheClientDefaults) {
  FakeServer server;
  add_landing_route(server.routes());
  server.start();

  ASSERT_TRUE(std::holds_alternative<Response>(fetch(server.origin() + "/land")));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& headers = requests[0].headers;
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(headers.count("User-Agent"), 0u);
  EXPECT_EQ(headers.count("Accept-Encoding"), 0u);
  EXPECT_EQ(headers.count("Cookie"), 0u);
  EXPECT_EQ(headers.count("Authorization"), 0u);
  ASSERT_EQ(headers.count("Accept"), 1u);
  EXPECT_EQ(headers.find("Accept")->second, "*/*");
}

TEST(NetGet, SendsTheTokenOnlyToTheFirstOrigin) {
  const std::string token = "tok-3f9a";
  struct Case {
    const char* name;
    FakeServer::Scheme first;
    FakeServer::Scheme second;
    bool same_server;
    bool to_localhost;
    bool token_follows;
  };
  using Scheme = FakeServer::Scheme;
  // "another host" reuses the first server but names it localhost, so only the host part differs;
  // "another port" and the https-to-http row use a second server.
  const Case cases[] = {
      {"same origin", Scheme::kHttp, Scheme::kHttp, true, false, true},
      {"same origin over https", Scheme::kHttps, Scheme::kHttps, true, false, true},
      {"another port", Scheme::kHttp, Scheme::kHttp, false, false, false},
      {"another host", Scheme::kHttp, Scheme::kHttp, true, true, false},
      {"https to http on the same host", Scheme::kHttps, Scheme::kHttp, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer first(c.first);
    std::optional<FakeServer> second_server;
    if (!c.same_server) {
      second_server.emplace(c.second);
    }
    // When one server plays both ends, this refers to first, so that server is started only once
    // below.
    FakeServer& second = c.same_server ? first : *second_server;
    for (FakeServer* server : {&first, &second}) {
      add_redirect_route(server->routes());
      add_landing_route(server->routes());
    }
    first.start();
    if (!c.same_server) {
      second.start();
    }

    const std::string target = c.to_localhost
                                   ? "http://localhost:" + std::to_string(second.port()) + "/land"
                                   : second.origin() + "/land";
    const std::string start = redirect_url(first, target);
    const GetResult result = fetch(start, token);
    ASSERT_TRUE(std::holds_alternative<Response>(result)) << describe(result);

    std::vector<RecordedRequest> storage;
    // The first request's path is the start URL minus the origin, "/go?code=302&to=..."; it must
    // carry the token as a bearer header.
    const RecordedRequest* asked =
        find_request(first, start.substr(first.origin().size()), storage);
    ASSERT_NE(asked, nullptr);
    ASSERT_EQ(asked->headers.count("Authorization"), 1u);
    EXPECT_EQ(asked->headers.find("Authorization")->second, "Bearer " + token);

    std::vector<RecordedRequest> landing_storage;
    const RecordedRequest* landed = find_request(second, "/land", landing_storage);
    ASSERT_NE(landed, nullptr);
    // The token may follow the redirect only when scheme, host and port all match the first
    // origin.
    EXPECT_EQ(landed->headers.count("Authorization"), c.token_follows ? 1u : 0u);
  }
}

TEST(NetGet, RefusesTokensThatCannotBeAHeaderValue) {
  FakeServer server;
  add_landing_route(server.routes());
  server.start();

  // Newline, carriage return, NUL, DEL and an escape sequence must each be refused before any
  // connection is made, which the zero request count checks.
  const std::string refused[] = {"a\nb", "a\rb", std::string("a\0b", 3), "a\x7f", "\x1b[0m"};
  for (const auto& token : refused) {
    EXPECT_TRUE(is_unreachable(fetch(server.origin() + "/land", token)))
        << testing::PrintToString(token);
  }
  EXPECT_EQ(server.request_count(), 0u);

  // Tab and bytes beyond ASCII may stand in a header value.
  const std::string accepted[] = {"a\tb", "caf\xC3\xA9"};
  for (const auto& token : accepted) {
    ASSERT_TRUE(std::holds_alternative<Response>(fetch(server.origin() + "/land", token)));
    EXPECT_EQ(server.requests().back().headers.find("Authorization")->second, "Bearer " + token);
  }
}

TEST(NetGet, PrintsNothing) {
  const std::string token = "secret-token-7c1d";
  FakeServer plain;
  FakeServer other;
  FakeServer untrusted(FakeServer::Scheme::kHttpsUntrusted);
  for (FakeServer* server : {&plain, &other, &untrusted}) {
    add_redirect_route(server->routes());
    add_landing_route(server->routes());
    server->start();
  }

  // Both streams are captured over six calls: success, a 404, a cross-origin redirect, an
  // untrusted certificate, a closed port, and a token with a newline.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  fetch(plain.origin() + "/land", token);
  fetch(plain.origin() + "/nowhere", token);
  fetch(redirect_url(plain, other.origin() + "/land"), token);
  fetch(untrusted.origin() + "/land", token);
  fetch("http://127.0.0.1:" + std::to_string(closed_port()) + "/", token);
  fetch(plain.origin() + "/land", token + "\n");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(out.find(token), std::string::npos);
  EXPECT_EQ(err.find(token), std::string::npos);
  // Beyond lacking the token, the output must be empty altogether.
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

TEST(NetGet, UsesTheProxyOfTheEnvironment) {
  FakeServer proxy;
  // Answers every path, so any request that reaches the proxy succeeds.
  proxy.routes().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("via proxy", "text/plain");
  });
  proxy.start();

  ::setenv("http_proxy", proxy.origin().c_str(), 1);
  // The .invalid domain is reserved and never resolves, so a response can only come through
  // http_proxy.
  const GetResult result = fetch("http://varnel-test.invalid/page");
  ::unsetenv("http_proxy");

  ASSERT_TRUE(std::holds_alternative<Response>(result)) << describe(result);
  EXPECT_EQ(std::get<Response>(result).final_url, "http://varnel-test.invalid/page");
  ASSERT_EQ(proxy.request_count(), 1u);
  // The proxy receives the absolute URL as the request target, while final_url still reports the
  // address that was asked for.
  EXPECT_EQ(proxy.requests()[0].path, "http://varnel-test.invalid/page");
}

}  // namespace
