#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/private_dir.hpp"

namespace varnel::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLockName = "app.lock";
constexpr std::string_view kSocketName = "app.sock";
constexpr std::string_view kAnswer = "ok\n";
constexpr std::chrono::milliseconds kRetry{100};
// A socket address holds the path and its closing NUL; GLib cuts a longer
// path without a word.
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;
// Hex digits of the SHA-256 of a directory's path in a socket's name.
constexpr std::size_t kHashDigits = 32;
// A longer directory name stays out of the socket's name.
constexpr std::size_t kMaxNamePrefix = 48;

std::string os_error(int error) {
  return std::generic_category().message(error);
}

// Asks the holder listening at `socket_file` to come to the front; true once
// it has answered.
bool ask_holder(const std::filesystem::path& socket_file, Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::seconds>(until - Clock::now()).count();
  GPtr<GSocketClient> client = adopt(g_socket_client_new());
  g_socket_client_set_enable_proxy(client.get(), FALSE);
  // Bounds the connect and the wait for the answer of a holder that hangs.
  g_socket_client_set_timeout(client.get(), static_cast<guint>(std::max<long long>(1, left)));
  GPtr<GSocketAddress> address = adopt(g_unix_socket_address_new(socket_file.c_str()));
  GError* error = nullptr;
  GPtr<GSocketConnection> connection = adopt(
      g_socket_client_connect(client.get(), G_SOCKET_CONNECTABLE(address.get()), nullptr, &error));
  if (!connection) {
    GErrorPtr dropped(error);
    return false;
  }
  char reply[kAnswer.size()];
  gsize got = 0;
  const gboolean read =
      g_input_stream_read_all(g_io_stream_get_input_stream(G_IO_STREAM(connection.get())), reply,
                              sizeof reply, &got, nullptr, &error);
  GErrorPtr dropped(error);
  return read && std::string_view(reply, got) == kAnswer;
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  const auto& handler = *static_cast<const std::function<void()>*>(data);
  if (handler) {
    handler();
  }
  // A few bytes into a fresh socket's buffer never wait; a caller that went
  // away in between does not matter. The connection closes when the service
  // drops it.
  GSocket* socket = g_socket_connection_get_socket(connection);
  g_socket_set_blocking(socket, FALSE);
  GError* error = nullptr;
  g_socket_send(socket, kAnswer.data(), kAnswer.size(), nullptr, &error);
  GErrorPtr ignored(error);
  return TRUE;
}

}  // namespace

std::optional<std::filesystem::path> instance_socket(const std::filesystem::path& dir) {
  std::filesystem::path plain = dir / kSocketName;
  if (plain.native().size() <= kMaxSocketPath) {
    return plain;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') {
    return std::nullopt;
  }
  // One directory reached by two paths should meet one socket.
  std::error_code failed;
  std::filesystem::path real = std::filesystem::canonical(dir, failed);
  if (failed) {
    real = dir;
  }
  GCharPtr hash(g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(real.c_str()), real.native().size()));
  std::string name = dir.filename().string();
  if (name.size() > kMaxNamePrefix) {
    name.clear();
  }
  name += '-';
  name += std::string_view(hash.get()).substr(0, kHashDigits);
  name += ".sock";
  std::filesystem::path hashed = std::filesystem::path(runtime) / name;
  if (hashed.native().size() > kMaxSocketPath) {
    return std::nullopt;
  }
  return hashed;
}

SingleInstance::SingleInstance(const std::filesystem::path& dir) : lock_file_(dir / kLockName) {
  (void)make_private_dir(dir);
  socket_file_ = instance_socket(dir);
  // Readable by all, so that the account a start as root left it to can
  // still lock it; it holds nothing, and the directory is private.
  lock_fd_ = ::open(lock_file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd_ < 0) {
    // A lock file that another account left (a start as root) cannot be
    // written, but a lock on it for reading guards as well.
    const int error = errno;
    lock_fd_ = ::open(lock_file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (lock_fd_ < 0) {
      std::cerr << "cannot lock " + lock_file_.string() + ": " + os_error(error) + "\n";
      return;
    }
  }
  const auto until = Clock::now() + kPatience;
  while (true) {
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
      listen();
      return;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      std::cerr << "cannot lock " + lock_file_.string() + ": " + os_error(errno) + "\n";
      ::close(std::exchange(lock_fd_, -1));
      return;
    }
    if (socket_file_ && ask_holder(*socket_file_, until)) {
      outcome_ = Outcome::kAnswered;
      break;
    }
    if (Clock::now() >= until) {
      outcome_ = Outcome::kUnanswered;
      break;
    }
    std::this_thread::sleep_for(kRetry);
  }
  ::close(std::exchange(lock_fd_, -1));
}

SingleInstance::~SingleInstance() {
  stop_listening();
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
  }
}

void SingleInstance::on_request(std::function<void()> handler) {
  *handler_ = std::move(handler);
}

void SingleInstance::listen() {
  if (!socket_file_) {
    return;
  }
  // What a holder that was killed left behind; the lock says no one uses it.
  ::unlink(socket_file_->c_str());
  service_ = adopt(g_socket_service_new());
  GPtr<GSocketAddress> address = adopt(g_unix_socket_address_new(socket_file_->c_str()));
  GError* error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service_.get()), address.get(),
                                     G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr,
                                     nullptr, &error)) {
    std::cerr << "cannot listen on " + socket_file_->string() + ": " + take_message(error) + "\n";
    service_.reset();
    return;
  }
  g_signal_connect(service_.get(), "incoming", G_CALLBACK(on_incoming), handler_.get());
  g_socket_service_start(service_.get());
}

void SingleInstance::stop_listening() {
  if (!service_) {
    return;
  }
  ::unlink(socket_file_->c_str());
  g_signal_handlers_disconnect_by_data(service_.get(), handler_.get());
  g_socket_service_stop(service_.get());
  g_socket_listener_close(G_SOCKET_LISTENER(service_.get()));
  service_.reset();
}

}  // namespace varnel::platform
