// A request whose name lookup never gets an answer. The lookup runs in a
// child process with its own mount and network namespaces, where
// /etc/resolv.conf names a name server on the namespace's loopback that
// reads queries and never replies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <variant>

#include "net/http.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNoNamespaces = 77;
constexpr int kUnreachable = 0;
constexpr int kOtherOutcome = 1;
constexpr int kSetupFailed = 2;

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// Root gets the namespaces directly; anyone else through a user namespace.
bool enter_namespaces() {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0) {
    return true;
  }
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) {
    return false;
  }
  return write_file("/proc/self/setgroups", "deny") &&
         write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
  const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  ::close(fd);
  return up;
}

// Binds 127.0.0.1:53 and leaves the socket open and unread: queries are
// taken in and never answered, so the resolver waits out its own time-out.
bool silent_name_server() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool bind_file(const std::string& text, const char* target, const std::string& scratch) {
  if (::access(target, F_OK) != 0) {
    return true;  // the system default applies then
  }
  return write_file(scratch, text) &&
         ::mount(scratch.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

// Runs in the child; the result is its exit status.
int request_with_stalled_lookup(const std::string& scratch) {
  if (!enter_namespaces()) {
    return kNoNamespaces;
  }
  // Private, so that the bind mounts below never reach the parent's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !loopback_up() ||
      !silent_name_server() ||
      !bind_file("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n", "/etc/resolv.conf",
                 scratch + "/resolv.conf") ||
      !bind_file("hosts: dns\n", "/etc/nsswitch.conf", scratch + "/nsswitch.conf")) {
    std::perror("setting up the stalled resolver");
    return kSetupFailed;
  }
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }

  const auto start = Clock::now();
  const varnel::net::GetResult result =
      varnel::net::get({"http://stalled.example/", {200, 299}, std::nullopt});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::fprintf(stderr, "the request with a stalled name lookup returned after %lld ms\n",
               static_cast<long long>(took.count()));
  return std::holds_alternative<varnel::net::Unreachable>(result) ? kUnreachable : kOtherOutcome;
}

TEST(NetGetSlow, StalledNameLookupIsUnreachable) {
  char scratch[] = "/tmp/varnel-resolver-XXXXXX";
  ASSERT_NE(::mkdtemp(scratch), nullptr);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::_exit(request_with_stalled_lookup(scratch));
  }

  // The fault is a request that does not return; the resolver here stalls
  // for 30 s, well past this watchdog.
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  std::filesystem::remove_all(scratch);

  ASSERT_NE(done, 0) << "the request has not returned within 20 s";
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended with status " << status;
  if (WEXITSTATUS(status) == kNoNamespaces) {
    GTEST_SKIP() << "cannot create mount and network namespaces here (unshare refused)";
  }
  ASSERT_NE(WEXITSTATUS(status), kSetupFailed) << "the stalled resolver could not be set up";
  EXPECT_EQ(WEXITSTATUS(status), kUnreachable) << "the request did not end as unreachable";
}

}  // namespace
