#pragma once

#include <memory>
#include <string>
#include <vector>

namespace testing_support {

// An HTTP proxy on 127.0.0.1 with a free port, for one test. It knows one
// made-up host name, which it sends to 127.0.0.1 (the port as asked); any
// other host gets 502. It takes absolute-form requests, one per connection,
// and CONNECT tunnels.
class FakeProxy {
 public:
  explicit FakeProxy(std::string known_host = "varnel.test");
  ~FakeProxy();  // closes every connection and joins its threads
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  // "http://127.0.0.1:{port}".
  std::string origin() const;
  // Each request's method and target, such as "GET http://varnel.test:80/"
  // or "CONNECT varnel.test:443", refused ones too.
  std::vector<std::string> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
