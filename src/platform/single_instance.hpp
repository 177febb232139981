#pragma once

// One program per data directory. The program that holds the directory keeps
// an flock on "app.lock" in it, which the kernel drops however the process
// ends, and listens on a Unix socket (see instance_socket). A later start
// connects there, writes one line (the token its launcher gave it, or
// nothing) and is answered "ok" once the holder has done what it was asked:
// come to the front.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gobject.hpp"

typedef struct _GSocketService GSocketService;

namespace varnel::platform {

// Where the holder of `dir` listens: "app.sock" in it when that path fits a
// socket address; else, in $XDG_RUNTIME_DIR, a name made from a hash of the
// directory's path, so that two directories never share a socket. None when
// that does not fit either, or there is no runtime directory of this account
// closed to others: the lock alone then guards the directory, and a later
// start cannot bring the holder to the front.
std::optional<std::filesystem::path> instance_socket(const std::filesystem::path& dir);

// The longest launch token passed on.
inline constexpr std::size_t kMaxLaunchToken = 255;

// Whether a launch token may be handed on: printable ASCII without spaces,
// quotes or backslashes, not empty and at most kMaxLaunchToken bytes.
bool valid_launch_token(std::string_view token);

// The token the launcher gave this start so that its window may take the
// focus: XDG_ACTIVATION_TOKEN (Wayland) or else DESKTOP_STARTUP_ID (X11).
// Empty when there is none fit to hand on.
std::string launch_token();

// Unsets both, so that no child takes this start's token for its own.
void forget_launch_token();

class SingleInstance {
 public:
  enum class Outcome {
    kHolder,      // this process holds the directory
    kAnswered,    // another process holds it and came to the front
    kUnanswered,  // another process holds it and did not answer
  };

  // How long a later start keeps trying: the holder may be starting, or
  // ending and about to let go of the lock.
  static constexpr std::chrono::seconds kPatience{5};

  // Takes the directory (creating it when missing, see make_private_dir) or
  // asks its holder, handing it `token` (see launch_token). A lock file that
  // cannot be opened at all leaves this process the holder, unguarded, with
  // one line on standard error. Call on the thread that runs the default main
  // loop.
  explicit SingleInstance(const std::filesystem::path& dir, const std::string& token = {});
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Outcome outcome() const { return outcome_; }

  // What to do when a later start asks, given its launch token (empty when
  // it had none); runs on the main loop's thread. Until one is set, requests
  // are only answered.
  using Handler = std::function<void(const std::string& token)>;
  void on_request(Handler handler);

  // The handler and whether it is still wanted; defined where it is used.
  struct Listener;

  // Stops answering; later starts then wait for the lock instead. The lock
  // itself is held until this object goes.
  void stop_listening();

 private:
  void listen();

  Outcome outcome_ = Outcome::kHolder;
  std::filesystem::path lock_file_;
  std::optional<std::filesystem::path> socket_file_;
  int lock_fd_ = -1;
  GPtr<GSocketService> service_;
  // Shared with the requests being read, which may outlive this object.
  std::shared_ptr<Listener> listener_;
};

}  // namespace varnel::platform
