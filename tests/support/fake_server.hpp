#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

// What a fake server saw of one request.
struct RecordedRequest {
  std::string method;
  std::string path;  // with the query
  httplib::Headers headers;
};

// An HTTP or HTTPS server on 127.0.0.1 with a free port, for one test.
// HTTPS servers use a certificate for 127.0.0.1 and localhost signed by a
// test CA made once per test process; constructing one points SSL_CERT_FILE
// at that CA and unsets SSL_CERT_DIR. kHttpsUntrusted serves a self-signed
// certificate, kHttpsWrongName a CA-signed one for another host name,
// kHttpsExpired a CA-signed one for 127.0.0.1 and localhost whose validity
// ended yesterday.
// Any FakeServer also sets NO_PROXY and no_proxy to "127.0.0.1,localhost"
// so that no proxy of the environment comes between, and ignores SIGPIPE.
class FakeServer {
 public:
  enum class Scheme { kHttp, kHttps, kHttpsUntrusted, kHttpsWrongName, kHttpsExpired };

  explicit FakeServer(Scheme scheme = Scheme::kHttp);
  ~FakeServer();  // stops the server and joins its thread
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Add routes here before start(). The pre-routing handler is taken: it
  // records the requests.
  httplib::Server& routes();
  void start();
  // Closes the port, as a server that went down. start() again listens on
  // the same port.
  void stop();

  // Before start(): how many requests may be handled at once. The library's
  // default is about the number of cores; further requests wait in a queue.
  void set_handler_threads(std::size_t count);
  // Before start(), https only: every TLS handshake waits in hold() before
  // the server says a word.
  void hold_handshakes();

  // For handlers that keep a client waiting: blocks until release() (true)
  // or until the server is being destroyed (false). The destructor wakes
  // every holder before it joins the handler threads, so a held connection
  // never hangs a test's end.
  bool hold();
  void release();
  // Holders waiting now.
  std::size_t held() const;
  // Waits up to `pause`; true once the server is being destroyed. For
  // handlers that pace or stream their answer.
  bool stopping_within(std::chrono::milliseconds pause) const;

  // "http://127.0.0.1:{port}" or "https://127.0.0.1:{port}".
  std::string origin() const;
  int port() const;

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Where the test CA lies: its certificate alone in a file, and in a directory
// under its hashed name (the layout SSL_CERT_DIR wants).
struct TestCaPaths {
  std::string file;
  std::string dir;
};
const TestCaPaths& test_ca();

}  // namespace testing_support
