#pragma once

#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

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
// at that CA (kUntrusted uses a certificate the CA did not sign).
class FakeServer {
 public:
  enum class Scheme { kHttp, kHttps, kHttpsUntrusted };

  explicit FakeServer(Scheme scheme = Scheme::kHttp);
  ~FakeServer();  // stops the server and joins its thread
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Add routes here before start().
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

}  // namespace testing_support
