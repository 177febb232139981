/*
 * Runs a loopback HTTP proxy for tests that forwards only to the host name it was given, always
 * connecting to that name's port on 127.0.0.1. The constructor binds an ephemeral port and starts
 * an acceptor thread. Each client gets a handler thread, which reads the request head, records
 * "METHOD target", and then either tunnels a CONNECT or rewrites an absolute-form request and
 * relays bytes both ways. Sockets in use sit in a set under one mutex, so the destructor can shut
 * them all down to wake blocked handlers before joining them.
 */
#include "fake_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace testing_support {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;

// Loops over partial sends; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

int connect_local(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  if (fd >= 0) {
    ::close(fd);
  }
  return -1;
}

// Copies bytes both ways until one side ends.
void relay(int a, int b) {
  char buffer[16 * 1024];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  // Waits without a time-out; a read of zero or less, or a failed forward, ends the relay, and the
  // destructor's shutdown of the sockets wakes it.
  while (::poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (got <= 0 || !send_all(fds[1 - i].fd, std::string_view(buffer, got))) {
        return;
      }
    }
  }
}

bool starts_with_ignoring_case(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only line is lowered, so prefix must be given in lower case.
    if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

struct FakeProxy::Impl {
  std::string known_host;
  int listener = -1;
  int port = 0;
  std::thread acceptor;
  // Guards open, handlers, requests and stopping; it is mutable so that the const requests() can
  // lock it.
  mutable std::mutex mutex;
  std::set<int> open;  // sockets to shut down at the end
  std::vector<std::thread> handlers;
  std::vector<std::string> requests;
  bool stopping = false;

  // Refuses once stopping is set, so no socket joins the set after the destructor has swept it.
  bool track(int fd) {
    std::lock_guard lock(mutex);
    if (stopping) {
      return false;
    }
    open.insert(fd);
    return true;
  }
  // False for no socket, or when the proxy is stopping (then it is closed).
  bool tracked(int fd) {
    if (fd < 0) {
      return false;
    }
    if (!track(fd)) {
      ::close(fd);
      return false;
    }
    return true;
  }
  // Leaves the set before closing, so the destructor's sweep never shuts down a closed number that
  // another socket may have reused.
  void finish(int fd) {
    {
      std::lock_guard lock(mutex);
      open.erase(fd);
    }
    ::close(fd);
  }

  void accept_loop() {
    for (;;) {
      // Fails once the destructor shuts the listener down.
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        return;  // shut down
      }
      std::lock_guard lock(mutex);
      if (stopping) {
        ::close(client);
        return;
      }
      open.insert(client);
      handlers.emplace_back([this, client] {
        handle(client);
        finish(client);
      });
    }
  }

  // The port of an authority that names the known host, or -1.
  int known_port(std::string_view authority) const {
    // With known_host "h": "h:8080" gives 8080 and "h" gives 80, while "other:8080" and "h:x" give
    // -1.
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos || authority.substr(0, colon) != known_host) {
      return authority == known_host ? 80 : -1;
    }
    try {
      return std::stoi(std::string(authority.substr(colon + 1)));
    } catch (const std::exception&) {
      return -1;
    }
  }

  void handle(int client) {
    std::string head;
    char buffer[4096];
    std::size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      // The head is capped near kMaxHead, 64 KiB: once more than that has arrived without a blank
      // line, the connection is dropped.
      if (got <= 0 || head.size() > kMaxHead) {
        return;
      }
      head.append(buffer, static_cast<std::size_t>(got));
    }
    // Bytes read past the head, either the start of a body or, for CONNECT, the first bytes of the
    // tunnel; both must be passed on.
    const std::string rest = head.substr(end + 4);
    // Keeps the CRLF of the last header line, so every header in the loop below ends in CRLF.
    head.resize(end + 2);
    const std::size_t line_end = head.find("\r\n");
    const std::string_view line(head.data(), line_end);
    const auto space = line.find(' ');
    const auto space2 = line.find(' ', space + 1);
    if (space == std::string_view::npos || space2 == std::string_view::npos) {
      return;
    }
    const std::string method(line.substr(0, space));
    const std::string target(line.substr(space + 1, space2 - space - 1));
    {
      std::lock_guard lock(mutex);
      requests.push_back(method + " " + target);
    }
    constexpr std::string_view kRefused =
        "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

    if (method == "CONNECT") {
      const int port_number = known_port(target);
      const int upstream = port_number < 0 ? -1 : connect_local(port_number);
      if (!tracked(upstream)) {
        send_all(client, kRefused);
        return;
      }
      if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
          send_all(upstream, rest)) {
        relay(client, upstream);
      }
      finish(upstream);
      return;
    }

    std::string_view url = target;
    if (!url.starts_with("http://")) {
      send_all(client, kRefused);
      return;
    }
    url.remove_prefix(7);
    const auto slash = url.find('/');
    const std::string_view authority = url.substr(0, slash);
    const std::string path(slash == std::string_view::npos ? "/" : url.substr(slash));
    const int port_number = known_port(authority);
    const int upstream = port_number < 0 ? -1 : connect_local(port_number);
    if (!tracked(upstream)) {
      send_all(client, kRefused);
      return;
    }
    // One request per connection: the server closes after its answer.
    std::string forwarded = method + " " + path + std::string(line.substr(space2)) + "\r\n";
    std::string_view headers = std::string_view(head).substr(line_end + 2);
    while (!headers.empty()) {
      const auto next = headers.find("\r\n");
      const std::string_view header = headers.substr(0, next + 2);
      headers.remove_prefix(next + 2);
      // Proxy-* and Connection headers belong to this hop only; Host and the rest pass through
      // unchanged.
      if (!starts_with_ignoring_case(header, "proxy-") &&
          !starts_with_ignoring_case(header, "connection:")) {
        forwarded += header;
      }
    }
    // Forcing close makes the server end the connection after its answer, and that ends the relay.
    forwarded += "Connection: close\r\n\r\n" + rest;
    if (send_all(upstream, forwarded)) {
      relay(client, upstream);
    }
    finish(upstream);
  }
};

FakeProxy::FakeProxy(std::string known_host) : impl_(std::make_unique<Impl>()) {
  impl_->known_host = std::move(known_host);
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (impl_->listener < 0 ||
      ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listener, 64) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot start the fake proxy");
  }
  impl_->port = ntohs(address.sin_port);
  // The thread holds a raw Impl pointer, which stays valid because the destructor joins the thread
  // first.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

// Shutting the listener ends accept_loop; then, under the lock, stopping is set, every open socket
// is shut down so blocked reads and polls return, and the handler list is taken, to be joined
// outside the lock because finish() locks too.
FakeProxy::~FakeProxy() {
  ::shutdown(impl_->listener, SHUT_RDWR);
  impl_->acceptor.join();
  std::vector<std::thread> handlers;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    for (const int fd : impl_->open) {
      ::shutdown(fd, SHUT_RDWR);
    }
    handlers.swap(impl_->handlers);
  }
  for (std::thread& handler : handlers) {
    handler.join();
  }
  ::close(impl_->listener);
}

std::string FakeProxy::origin() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<std::string> FakeProxy::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace testing_support
