// Requests that only end at the 10 s bound; labelled slow.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "fake_server.hpp"
#include "net/http.hpp"

namespace {

using testing_support::FakeServer;
using varnel::net::get;
using varnel::net::GetResult;
using varnel::net::Unreachable;

// Accepts connections into its backlog and never answers.
class SilentListener {
 public:
  // Binds an ephemeral loopback port and listens with a backlog of 8, so the kernel completes each
  // client's handshake into that backlog: the connect succeeds, but no byte ever comes back.
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    // Port 0 in the bind lets the kernel pick the port, and getsockname reads the chosen one back.
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  // Copying is deleted because the destructor closes fd_, and two copies would close it twice.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

bool unreachable(const std::string& url) {
  // Accepts any 2xx status and sends no token; only the Unreachable outcome counts as true.
  const GetResult result = get({url, {200, 299}, std::nullopt});
  return std::holds_alternative<Unreachable>(result);
}

TEST(NetGetSlow, ServerThatNeverAnswersIsUnreachable) {
  SilentListener listener;
  EXPECT_TRUE(unreachable(listener.origin() + "/"));
}

TEST(NetGetSlow, BodyTooSlowIsUnreachable) {
  FakeServer server;
  server.routes().Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset > 100) {
        return false;  // ends on its own well after the bound
      }
      // Each call waits 300 ms and sends one byte, so offsets 0 to 100 give 101 writes, about 30 s
      // in all: bytes keep arriving, yet the body outlasts the 10 s bound.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return sink.write("x", 1);
    });
  });
  server.start();
  EXPECT_TRUE(unreachable(server.origin() + "/trickle"));
}

TEST(NetGetSlow, RedirectsShareTheTimeOut) {
  // Each hop answers within the bound, the chain as a whole does not.
  FakeServer server;
  server.routes().Get(R"(/hop/(\d))", [](const httplib::Request& req, httplib::Response& res) {
    const int left = std::stoi(req.matches[1]);
    // Starting at /hop/3 makes four requests (3, 2, 1, 0) of 4 s each, 16 s in all, past the 10 s
    // bound, though no single hop reaches it.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    if (left == 0) {
      return res.set_content("done", "text/plain");
    }
    res.set_redirect("/hop/" + std::to_string(left - 1));
  });
  server.start();
  EXPECT_TRUE(unreachable(server.origin() + "/hop/3"));
}

}  // namespace
