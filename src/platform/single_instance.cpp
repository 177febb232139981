#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <sys/stat.h>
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
// How long the holder waits for a later start's line.
constexpr guint kRequestSeconds = 2;
// The token and its newline.
constexpr std::size_t kMaxLine = kMaxLaunchToken + 1;
constexpr const char* kTokenVariables[] = {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"};
// Never blocks on a FIFO nor follows a link someone put in its place.
constexpr int kLockFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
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
bool ask_holder(const std::filesystem::path& socket_file, const std::string& token,
                Clock::time_point until) {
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
  const std::string line = (valid_launch_token(token) ? token : std::string()) + '\n';
  if (!g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection.get())),
                                 line.data(), line.size(), nullptr, nullptr, &error)) {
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

// This account's runtime directory, closed to others: in one that others
// may write, another account could take the socket's name first.
bool private_runtime_dir(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & 077) == 0;
}

}  // namespace

struct SingleInstance::Listener {
  Handler handler;
  bool listening = true;
};

namespace {

// One later start's line being read, bounded in size and time.
struct Request {
  std::shared_ptr<SingleInstance::Listener> listener;
  GPtr<GSocketConnection> connection;
  GPtr<GCancellable> cancel = adopt(g_cancellable_new());
  GSourcePtr timer;
  std::string line;
  char buffer[kMaxLine];

  ~Request() { g_io_stream_close(G_IO_STREAM(connection.get()), nullptr, nullptr); }
};

void on_read(GObject* stream, GAsyncResult* result, gpointer data);

void read_more(std::unique_ptr<Request> request) {
  GInputStream* stream = g_io_stream_get_input_stream(G_IO_STREAM(request->connection.get()));
  Request* reading = request.release();
  g_input_stream_read_async(stream, reading->buffer, kMaxLine - reading->line.size(),
                            G_PRIORITY_DEFAULT, reading->cancel.get(), on_read, reading);
}

void answer(const Request& request) {
  const SingleInstance::Listener& listener = *request.listener;
  if (!listener.listening) {
    return;
  }
  std::string token = request.line.substr(0, request.line.find('\n'));
  if (!valid_launch_token(token)) {
    token.clear();
  }
  if (listener.handler) {
    listener.handler(token);
  }
  // A few bytes into a fresh socket's buffer never wait; a caller that went
  // away in between does not matter.
  GSocket* socket = g_socket_connection_get_socket(request.connection.get());
  g_socket_set_blocking(socket, FALSE);
  GError* error = nullptr;
  g_socket_send(socket, kAnswer.data(), kAnswer.size(), nullptr, &error);
  GErrorPtr ignored(error);
}

void on_read(GObject* stream, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Request> request(static_cast<Request*>(data));
  GError* error = nullptr;
  const gssize got = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, &error);
  GErrorPtr dropped(error);
  if (got <= 0) {
    // Gone, or timed out, before its line ended: not asked.
    return;
  }
  request->line.append(request->buffer, static_cast<std::size_t>(got));
  if (request->line.find('\n') != std::string::npos) {
    answer(*request);
  } else if (request->line.size() < kMaxLine) {
    read_more(std::move(request));
  }
}

gboolean on_request_timeout(gpointer data) {
  g_cancellable_cancel(static_cast<Request*>(data)->cancel.get());
  return G_SOURCE_REMOVE;
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto request = std::make_unique<Request>();
  request->listener = *static_cast<const std::shared_ptr<SingleInstance::Listener>*>(data);
  request->connection = GPtr<GSocketConnection>(G_SOCKET_CONNECTION(g_object_ref(connection)));
  request->timer.reset(g_timeout_source_new_seconds(kRequestSeconds));
  g_source_set_callback(request->timer.get(), on_request_timeout, request.get(), nullptr);
  g_source_attach(request->timer.get(), nullptr);
  read_more(std::move(request));
  return TRUE;
}

}  // namespace

std::optional<std::filesystem::path> instance_socket(const std::filesystem::path& dir) {
  std::filesystem::path plain = dir / kSocketName;
  if (plain.native().size() <= kMaxSocketPath) {
    return plain;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/' || !private_runtime_dir(runtime)) {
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

bool valid_launch_token(std::string_view token) {
  return !token.empty() && token.size() <= kMaxLaunchToken &&
         std::all_of(token.begin(), token.end(), [](char c) {
           return c > ' ' && c < 0x7f && c != '"' && c != '\'' && c != '\\';
         });
}

std::string launch_token() {
  for (const char* name : kTokenVariables) {
    if (const char* token = std::getenv(name); token != nullptr && token[0] != '\0') {
      return valid_launch_token(token) ? std::string(token) : std::string();
    }
  }
  return {};
}

void forget_launch_token() {
  for (const char* name : kTokenVariables) {
    ::unsetenv(name);
  }
}

SingleInstance::SingleInstance(const std::filesystem::path& dir, const std::string& token)
    : lock_file_(dir / kLockName), listener_(std::make_shared<Listener>()) {
  (void)make_private_dir(dir);
  socket_file_ = instance_socket(dir);
  // Readable by all, so that the account a start as root left it to can
  // still lock it; it holds nothing, and the directory is private.
  lock_fd_ = ::open(lock_file_.c_str(), O_RDWR | O_CREAT | kLockFlags, 0644);
  if (lock_fd_ < 0) {
    // A lock file that another account left (a start as root) cannot be
    // written, but a lock on it for reading guards as well.
    const int error = errno;
    lock_fd_ = ::open(lock_file_.c_str(), O_RDONLY | kLockFlags);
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
    if (socket_file_ && ask_holder(*socket_file_, token, until)) {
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

void SingleInstance::on_request(Handler handler) {
  listener_->handler = std::move(handler);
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
  g_signal_connect(service_.get(), "incoming", G_CALLBACK(on_incoming), &listener_);
  g_socket_service_start(service_.get());
}

void SingleInstance::stop_listening() {
  // Requests still being read end unanswered.
  listener_->listening = false;
  listener_->handler = nullptr;
  if (!service_) {
    return;
  }
  ::unlink(socket_file_->c_str());
  g_signal_handlers_disconnect_by_data(service_.get(), &listener_);
  g_socket_service_stop(service_.get());
  g_socket_listener_close(G_SOCKET_LISTENER(service_.get()));
  service_.reset();
}

}  // namespace varnel::platform
