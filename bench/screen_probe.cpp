// Starts a program and watches the X screen until its picture settles. Prints,
// as one JSON line, the time from the start of the process to the first frame
// equal to the settled picture.
//
// Usage: bench_screen_probe [--settle-ms N] [--timeout-ms N] [--save PPM] -- program [args...]
//
// Each damage report of the root window is stamped on arrival; the screen is
// read right after it (shared memory), so a frame's time is the arrival of the
// first damage it holds.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start, Clock::time_point at) {
  return std::chrono::duration<double, std::milli>(at - start).count();
}

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// The whole root window, read through a shared-memory image.
class ScreenReader {
 public:
  explicit ScreenReader(Display* display) : display_(display) {
    const int screen = DefaultScreen(display);
    root_ = RootWindow(display, screen);
    width_ = DisplayWidth(display, screen);
    height_ = DisplayHeight(display, screen);
    image_ = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen),
                             ZPixmap, nullptr, &segment_, width_, height_);
    if (image_ == nullptr) {
      error_ = "XShmCreateImage failed";
      return;
    }
    if (image_->bits_per_pixel != 32) {
      error_ = "needs a screen of 32-bit pixels";
      return;
    }
    segment_.shmid =
        shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * image_->height,
               IPC_CREAT | 0600);
    if (segment_.shmid < 0) {
      error_ = std::string("shmget failed: ") + std::strerror(errno);
      return;
    }
    void* address = shmat(segment_.shmid, nullptr, 0);
    // Marked for removal now: it goes when the last attachment does, even on a crash.
    shmctl(segment_.shmid, IPC_RMID, nullptr);
    if (address == reinterpret_cast<void*>(-1)) {
      error_ = std::string("shmat failed: ") + std::strerror(errno);
      return;
    }
    segment_.shmaddr = image_->data = static_cast<char*>(address);
    segment_.readOnly = False;
    if (!XShmAttach(display, &segment_)) {
      error_ = "XShmAttach failed";
      return;
    }
    attached_ = true;
    XSync(display, False);
  }
  ~ScreenReader() {
    if (attached_) {
      XShmDetach(display_, &segment_);
    }
    if (image_ != nullptr) {
      if (image_->data != nullptr) {
        shmdt(image_->data);
        image_->data = nullptr;  // not XDestroyImage's to free
      }
      XDestroyImage(image_);
    }
  }
  // Empty when the reader is ready.
  const std::string& error() const { return error_; }
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;

  // FNV-1a over the visible pixels.
  std::uint64_t hash() {
    if (!XShmGetImage(display_, root_, image_, 0, 0, AllPlanes)) {
      return 0;
    }
    std::uint64_t value = 1469598103934665603ULL;
    const auto* data = reinterpret_cast<const std::uint64_t*>(image_->data);
    const size_t words = static_cast<size_t>(image_->bytes_per_line) * image_->height / 8;
    for (size_t i = 0; i < words; ++i) {
      value = (value ^ data[i]) * 1099511628211ULL;
    }
    return value;
  }
  Window root() const { return root_; }

  // The last picture read, as a binary PPM (32-bit pixels, blue first).
  void save(const std::string& path) const {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
      return;
    }
    std::fprintf(out, "P6\n%d %d\n255\n", width_, height_);
    for (int y = 0; y < height_; ++y) {
      const auto* row =
          reinterpret_cast<const unsigned char*>(image_->data + y * image_->bytes_per_line);
      for (int x = 0; x < width_; ++x) {
        const unsigned char pixel[3] = {row[4 * x + 2], row[4 * x + 1], row[4 * x]};
        std::fwrite(pixel, 1, 3, out);
      }
    }
    std::fclose(out);
  }

 private:
  Display* display_;
  Window root_;
  int width_;
  int height_;
  XImage* image_ = nullptr;
  XShmSegmentInfo segment_{};
  bool attached_ = false;
  std::string error_;
};

struct Frame {
  Clock::time_point at;
  std::uint64_t hash;
  bool announced;
};

}  // namespace

int main(int argc, char** argv) {
  int settle_ms = 1500;
  int timeout_ms = 30000;
  std::string save_path;
  int arg = 1;
  for (; arg < argc; ++arg) {
    const std::string option = argv[arg];
    if (option == "--") {
      ++arg;
      break;
    }
    if (option == "--settle-ms" && arg + 1 < argc) {
      settle_ms = std::stoi(argv[++arg]);
    } else if (option == "--save" && arg + 1 < argc) {
      save_path = argv[++arg];
    } else if (option == "--timeout-ms" && arg + 1 < argc) {
      timeout_ms = std::stoi(argv[++arg]);
    } else {
      std::cerr << "usage: bench_screen_probe [--settle-ms N] [--timeout-ms N] [--save PPM] -- "
                   "program...\n";
      return 2;
    }
  }
  if (arg >= argc) {
    std::cerr << "bench_screen_probe: no program\n";
    return 2;
  }
  DisplayPtr display(XOpenDisplay(nullptr));
  int damage_event = 0;
  int damage_error = 0;
  if (!display || !XDamageQueryExtension(display.get(), &damage_event, &damage_error) ||
      !XShmQueryExtension(display.get())) {
    std::cerr << "bench_screen_probe: needs an X display with DAMAGE and MIT-SHM\n";
    return 2;
  }
  ScreenReader screen(display.get());
  if (!screen.error().empty()) {
    std::cerr << "bench_screen_probe: cannot read the screen: " << screen.error() << "\n";
    return 2;
  }
  // The pointer off any window: no hover, and with no window manager no
  // window takes the keyboard focus, so no caret and no focus ring race.
  XWarpPointer(display.get(), None, screen.root(), 0, 0, 0, 0,
               DisplayWidth(display.get(), DefaultScreen(display.get())) - 1,
               DisplayHeight(display.get(), DefaultScreen(display.get())) - 1);
  const Damage damage = XDamageCreate(display.get(), screen.root(), XDamageReportNonEmpty);
  XSync(display.get(), False);
  const std::uint64_t empty = screen.hash();

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t child = 0;
  const Clock::time_point start = Clock::now();
  if (posix_spawn(&child, argv[arg], nullptr, &attributes, argv + arg, environ) != 0) {
    std::cerr << "bench_screen_probe: cannot start " << argv[arg] << "\n";
    return 2;
  }
  posix_spawnattr_destroy(&attributes);

  std::vector<Frame> frames;
  std::uint64_t current = empty;
  Clock::time_point changed = start;
  int status = 0;
  bool exited = false;
  bool settled = false;
  pollfd watch{ConnectionNumber(display.get()), POLLIN, 0};
  while (!settled) {
    const Clock::time_point now = Clock::now();
    if (ms_since(start, now) > timeout_ms) {
      break;
    }
    if (!exited && waitpid(child, &status, WNOHANG) == child) {
      exited = true;
      break;
    }
    bool announced = XPending(display.get()) > 0;
    if (!announced) {
      announced = poll(&watch, 1, 100) > 0;
    }
    const Clock::time_point at = Clock::now();
    while (XPending(display.get()) > 0) {
      XEvent event;
      XNextEvent(display.get(), &event);
    }
    XDamageSubtract(display.get(), damage, None, None);
    // Also read on a quiet poll: a change without a report would show there.
    const std::uint64_t hash = screen.hash();
    if (hash != current) {
      frames.push_back({at, hash, announced});
      current = hash;
      changed = at;
    }
    settled = current != empty && ms_since(changed, Clock::now()) >= settle_ms;
  }

  nlohmann::json report;
  if (settled && !save_path.empty()) {
    screen.save(save_path);
  }
  if (settled) {
    double first_ms = 0;
    double last_run_ms = 0;
    int unannounced = 0;
    for (const Frame& frame : frames) {
      unannounced += frame.announced ? 0 : 1;
    }
    for (const Frame& frame : frames) {
      if (frame.hash == current) {
        first_ms = ms_since(start, frame.at);
        break;
      }
    }
    for (auto it = frames.rbegin(); it != frames.rend() && it->hash == current; ++it) {
      last_run_ms = ms_since(start, it->at);
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(current));
    report = {{"ms", first_ms},
              {"last_run_ms", last_run_ms},
              {"frames", frames.size()},
              {"unannounced", unannounced},
              {"final_hash", hex}};
  } else {
    report = {{"error", exited ? "the program ended before its picture settled"
                               : "the picture did not settle in time"}};
  }

  if (!exited) {
    kill(-child, SIGTERM);
    for (int waited = 0; waited < 50 && waitpid(child, &status, WNOHANG) != child; ++waited) {
      usleep(100000);
    }
    if (waitpid(child, &status, WNOHANG) == 0) {
      kill(-child, SIGKILL);
      waitpid(child, &status, 0);
    }
  }
  // The engine's helper processes leave after the program; none may be left
  // for the next run.
  bool group_gone = kill(-child, 0) != 0;
  for (int waited = 0; waited < 50 && !group_gone; ++waited) {
    usleep(100000);
    group_gone = kill(-child, 0) != 0;
  }
  if (!group_gone) {
    kill(-child, SIGKILL);
  }
  // The next run must start from an empty screen.
  bool cleared = screen.hash() == empty;
  for (int waited = 0; waited < 50 && !cleared; ++waited) {
    usleep(100000);
    cleared = screen.hash() == empty;
  }
  if (!cleared) {
    report = {{"error", "the screen was not empty 5 s after the program ended"}};
  }
  XDamageDestroy(display.get(), damage);
  std::cout << report.dump() << std::endl;
  return settled && cleared ? 0 : 1;
}
