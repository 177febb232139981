#pragma once

#include <httplib.h>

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
// certificate, kHttpsWrongName a CA-signed one for another host name.
// Any FakeServer also sets NO_PROXY and no_proxy to "127.0.0.1,localhost"
// so that no proxy of the environment comes between, and ignores SIGPIPE.
class FakeServer {
 public:
  enum class Scheme { kHttp, kHttps, kHttpsUntrusted, kHttpsWrongName };

  explicit FakeServer(Scheme scheme = Scheme::kHttp);
  ~FakeServer();  // stops the server and joins its thread
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Add routes here before start(). The pre-routing handler is taken: it
  // records the requests.
  httplib::Server& routes();
  void start();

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
