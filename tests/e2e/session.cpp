/*
 * Starts child processes with posix_spawn, runs short X tools to their end while collecting their
 * output, brings up a private Xvfb and acts on it as a user would. Child, run_tool and
 * start_server all go through spawn, which gives each child SIGPIPE's default back and an empty
 * signal mask. Descriptors live in Fd so that every path out closes them. VirtualDisplay starts a
 * server that reports its own display number, claims the matching lock file and checks it with one
 * client connection, trying up to five times. SessionTest builds a temporary root, a display and a
 * User in SetUp, and TearDown drops them in reverse order, keeping the root only when the test
 * failed.
 */
#include "session.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Descriptors closed on every path out.
class Fd {
 public:
  // -1 means empty; reset and the destructor close only values of zero or more.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  // Takes over the other's descriptor and closes the one held before; a self-move releases and
  // then stores the same number, so it stays open.
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends are close-on-exec, so a child sees only an end that a file action copies with dup2,
// because the copy does not keep the flag.
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  return {Fd(fds[0]), Fd(fds[1])};
}

// The pointers point into `strings` itself, so the result is valid only while those strings live
// unchanged; the trailing nullptr ends the list as argv and envp require.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) {
    pointers.push_back(const_cast<char*>(s.c_str()));
  }
  pointers.push_back(nullptr);
  return pointers;
}

// Frees the action list on every path out, including the throw in spawn.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

// Throws when the child cannot be started, and the caller must reap the returned pid. With
// own_group, process group 0 makes the child lead a new group whose id equals its pid, which is
// what lets Child::kill signal -pid.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            FileActions& files, bool own_group) {
  SpawnAttributes attributes;
  // The test process ignores SIGPIPE (the fake servers want it); children
  // get the default back, and no blocked signals.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes.attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes.attributes, &none);
  // Each attribute set above takes effect only when its flag is set here.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes.attributes, 0);
  }
  posix_spawnattr_setflags(&attributes.attributes, flags);
  std::vector<char*> args = c_strings(argv);
  std::vector<char*> envp = c_strings(env);
  pid_t pid = -1;
  const int failed =
      posix_spawnp(&pid, args[0], &files.actions, &attributes.attributes, args.data(), envp.data());
  if (failed != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  return pid;
}

// Gives the code of a normal exit; any other end, such as a signal, gives -1, so a killed child
// never reads as exit 0.
int decode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Xlib objects freed on every path out.
struct CloseDisplay {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, CloseDisplay>;

// An empty string when the file cannot be opened.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Checks `done` before the clock, so a condition already true returns at once. With a 120 ms
// deadline, `done` is checked at about 0, 50, 100 and 150 ms before false is returned.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  while (!done()) {
    if (Clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Standard input is /dev/null. Output and error files are created with mode 0644 and opened for
// appending, so out and err may name the same log, as the Xvfb start does.
Child::Child(const Options& options) : own_group_(options.own_group) {
  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files.actions, 1, options.out.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&files.actions, 2, options.err.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (options.pass_fd) {
    // The dup2 copy is not close-on-exec, so of a pipe made by make_pipe only this end reaches the
    // child.
    posix_spawn_file_actions_adddup2(&files.actions, options.pass_fd->first,
                                     options.pass_fd->second);
  }
  pid_ = spawn(options.argv, options.env, files, options.own_group);
}

Child::~Child() {
  // A child that is not reaped yet is killed and reaped, so it does not outlive the object.
  if (!status_) {
    kill();
  }
}

// Never blocks: with WNOHANG, waitpid returns 0 while the child runs. The status is kept after the
// first reap because a later waitpid for the same pid would fail.
std::optional<int> Child::exit_status() {
  if (!status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = decode(status);
    }
  }
  return status_;
}

std::optional<int> Child::wait(std::chrono::milliseconds deadline) {
  // Polls every 50 ms; empty means the child was still running at the deadline.
  eventually([this] { return exit_status().has_value(); }, deadline);
  return status_;
}

void Child::kill() {
  if (status_) {
    return;
  }
  // The child is not reaped yet, so its id and group cannot belong to
  // another process.
  ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
  int status = 0;
  // A blocking wait, tried again only when a signal interrupted it.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = decode(status);
}

// The child's standard output is the pipe's write end copied to 1; its standard input and error
// are /dev/null.
std::optional<std::string> run_tool(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env) {
  Pipe out = make_pipe();
  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files.actions, out.write.get(), 1);
  posix_spawn_file_actions_addopen(&files.actions, 2, "/dev/null", O_WRONLY, 0);
  const pid_t pid = spawn(argv, env, files, false);
  // Reading reaches end of file only once every copy of the write end is closed, so the parent's
  // copy must go now; otherwise the loop below would last until the 30 s deadline.
  out.write.reset();
  std::string text;
  char buffer[4096];
  const auto until = Clock::now() + 30s;
  bool timed_out = false;
  for (;;) {
    // Waits at most 200 ms at a time, so the deadline is checked whenever no data comes. A read of
    // 0 at end of file, or an error, ends the collection.
    pollfd ready{out.read.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, 200);
    if (polled > 0) {
      const ssize_t got = ::read(out.read.get(), buffer, sizeof buffer);
      if (got <= 0) {
        break;
      }
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (Clock::now() > until) {
      timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool killed at the deadline, ended by a signal or exiting non-zero gives no text at all,
  // even when some output was read.
  if (timed_out || decode(status) != 0) {
    return std::nullopt;
  }
  return text;
}

namespace {

// Starts an Xvfb that picks a free display itself and names it on a pipe once
// it listens; the name, empty when none came.
std::string start_server(std::optional<Child>& server, const std::filesystem::path& log) {
  Pipe ready = make_pipe();
  // Xvfb writes its display number to this descriptor, which is where pass_fd puts the pipe's
  // write end.
  constexpr int kReadyFd = 9;
  server.emplace(Child::Options{
      // Without -noreset the server resets when its last client goes, as the
      // program does between two starts, and a start meanwhile finds no display.
      .argv = {"Xvfb", "-displayfd", std::to_string(kReadyFd), "-screen", "0", "1280x900x24",
               "-nolisten", "tcp", "-noreset"},
      .env = {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
      .out = log,
      .err = log,
      .pass_fd = std::pair{ready.write.get(), kReadyFd},
  });
  // Only the server holds the write end from now on, so its exit ends the read below with end of
  // file.
  ready.write.reset();
  std::string number;
  const auto until = Clock::now() + 30s;
  // Reads one byte at a time up to the newline: bytes '1', '2', '\n' give ":12". End of file, an
  // error or 30 s without a newline stop the loop, and the digits read so far are kept.
  while (Clock::now() < until) {
    pollfd readable{ready.read.get(), POLLIN, 0};
    if (::poll(&readable, 1, 200) <= 0) {
      continue;
    }
    char c = 0;
    if (::read(ready.read.get(), &c, 1) != 1 || c == '\n') {
      break;
    }
    number += c;
  }
  return number.empty() ? std::string() : ":" + number;
}

// Lets the server take its lock file and socket away.
void stop(Child& server) {
  if (!server.exit_status()) {
    ::kill(server.pid(), SIGTERM);
  }
  // SIGTERM comes first so the server can remove its socket and lock; only a server still running
  // after 10 s gets SIGKILL.
  if (!server.wait(10s)) {
    server.kill();
  }
}

std::string lock_file(const std::string& name) {
  // ":12" gives /tmp/.X12-lock; substr(1) drops the colon.
  return "/tmp/.X" + name.substr(1) + "-lock";
}

// A server that picks its display takes no lock file, so a server started
// for a fixed display (xvfb-run -a looks for a free number by the lock files
// alone) can take the same number and then its socket. The lock names the
// server as an X server's own would; false when another holds the number.
bool lock_display(const Child& server, const std::string& name) {
  const std::string lock = lock_file(name);
  // The draft name carries the test process's pid, so two test processes never write the same
  // draft.
  const std::string draft = lock + "." + std::to_string(::getpid());
  {
    std::ofstream out(draft, std::ios::trunc);
    char pid[16];
    // Ten characters wide plus a newline: pid 4321 is written as six spaces, 4321 and '\n'.
    std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(server.pid()));
    out << pid;
    // A draft that cannot be written returns false before any link is tried.
    if (!out.flush()) {
      return false;
    }
  }
  // A link never replaces a lock already there, and readers see it whole.
  bool locked = ::link(draft.c_str(), lock.c_str()) == 0;
  if (!locked && errno == EEXIST) {
    // One left by a server that is gone is taken over, as X servers do.
    std::istringstream left(read_file(lock));
    pid_t holder = -1;
    // The lock is taken over only when it names a positive pid that kill(pid, 0) reports as ESRCH.
    // A lock that cannot be parsed, or a holder that exists (even when EPERM is the answer), keeps
    // the number taken. If another process links between the unlink and this link, the second link
    // fails and locked stays false.
    if (left >> holder && holder > 0 && ::kill(holder, 0) != 0 && errno == ESRCH) {
      ::unlink(lock.c_str());
      locked = ::link(draft.c_str(), lock.c_str()) == 0;
    }
  }
  ::unlink(draft.c_str());
  return locked;
}

// Removes the lock only when it still names this server's pid, so a lock another process has taken
// over meanwhile stays.
void unlock_display(const Child& server, const std::string& name) {
  std::istringstream lock(read_file(lock_file(name)));
  pid_t holder = -1;
  if (lock >> holder && holder == server.pid()) {
    ::unlink(lock_file(name).c_str());
  }
}

}  // namespace

VirtualDisplay::VirtualDisplay(const std::filesystem::path& log) {
  // A server that cannot keep its display or takes no client is replaced.
  for (int attempt = 0; attempt < 5 && name_.empty(); ++attempt) {
    const std::string name = start_server(server_, log);
    const bool locked = !name.empty() && lock_display(*server_, name);
    // Success needs a number, the lock, a server still running and a client connection that opens;
    // the DisplayPtr temporary closes that connection at once.
    if (locked && !server_->exit_status() && DisplayPtr(XOpenDisplay(name.c_str()))) {
      name_ = name;
      continue;
    }
    // The server is stopped before its lock is removed, so the number is not free while the server
    // may still listen. After five failures, both name_ and server_ are empty.
    stop(*server_);
    if (locked) {
      unlock_display(*server_, name);
    }
    server_.reset();
  }
}

VirtualDisplay::~VirtualDisplay() {
  // server_ is kept only after a successful start, so name_ is the name that was locked.
  if (server_) {
    stop(*server_);
    unlock_display(*server_, name_);
  }
}

User::User(std::string display, std::filesystem::path home)
    : display_(std::move(display)), home_(std::move(home)) {}

std::vector<std::string> User::env() const {
  const char* path = std::getenv("PATH");
  // Only PATH, DISPLAY and HOME reach the tools; PATH is /usr/bin:/bin when the test process has
  // none.
  return {"PATH=" + std::string(path ? path : "/usr/bin:/bin"), "DISPLAY=" + display_,
          "HOME=" + home_.string()};
}

std::optional<std::string> User::tool(std::vector<std::string> argv) const {
  return run_tool(argv, env());
}

// Each non-empty line is one window id as xdotool prints it. A failed search gives an empty list,
// the same as no match.
std::vector<std::string> User::windows(const std::string& name_pattern) const {
  std::vector<std::string> found;
  const std::optional<std::string> listed =
      tool({"xdotool", "search", "--onlyvisible", "--name", name_pattern});
  if (listed) {
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) {
        found.push_back(line);
      }
    }
  }
  return found;
}

std::string User::window_name(const std::string& window) const {
  // Empty when the tool fails; only one trailing newline is removed.
  std::string name = tool({"xdotool", "getwindowname", window}).value_or("");
  if (!name.empty() && name.back() == '\n') {
    name.pop_back();
  }
  return name;
}

std::optional<Geometry> User::geometry(const std::string& window) const {
  // Lines of "KEY=value": WINDOW, X, Y, WIDTH, HEIGHT, SCREEN.
  const std::optional<std::string> shell =
      tool({"xdotool", "getwindowgeometry", "--shell", window});
  if (!shell) {
    return std::nullopt;
  }
  // Keys that never appear stay 0, and atoi turns a malformed value into 0; WINDOW and SCREEN
  // lines are skipped.
  Geometry geometry;
  std::istringstream lines(*shell);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) {
      continue;
    }
    const std::string key = line.substr(0, equals);
    const int value = std::atoi(line.c_str() + equals + 1);
    if (key == "X") {
      geometry.x = value;
    } else if (key == "Y") {
      geometry.y = value;
    } else if (key == "WIDTH") {
      geometry.width = value;
    } else if (key == "HEIGHT") {
      geometry.height = value;
    }
  }
  return geometry;
}

std::string User::property(const std::string& window, const std::string& name) const {
  return tool({"xprop", "-id", window, name}).value_or("");
}

void User::focus(const std::string& window) const {
  tool({"xdotool", "windowfocus", "--sync", window});
}

void User::focus_desktop() const {
  // Sends the request directly; XSync waits until the server has handled it before the connection
  // closes. If the display cannot be opened, the call does nothing.
  DisplayPtr display(XOpenDisplay(display_.c_str()));
  if (!display) {
    return;
  }
  XSetInputFocus(display.get(), DefaultRootWindow(display.get()), RevertToParent, CurrentTime);
  XSync(display.get(), False);
}

void User::type(const std::string& text) const {
  tool({"xdotool", "type", "--delay", "15", text});
}

void User::keys(const std::vector<std::string>& names) const {
  // 60 ms between keys, as against 15 ms between typed characters.
  std::vector<std::string> argv = {"xdotool", "key", "--delay", "60"};
  argv.insert(argv.end(), names.begin(), names.end());
  tool(argv);
}

void User::click(int x, int y) const {
  // No --sync: it waits for a motion, and there is none when the pointer is
  // there already.
  tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
}

// Sends WM_DELETE_WINDOW straight to the window, since no window manager runs. std::stoul throws
// on an id that is not a number. True means only that the event was sent, not that the window
// closed.
bool User::ask_to_close(const std::string& window) const {
  DisplayPtr display(XOpenDisplay(display_.c_str()));
  if (!display) {
    return false;
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::stoul(window);
  event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] =
      static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display.get(), event.xclient.window, False, NoEventMask, &event);
  XSync(display.get(), False);
  return sent != 0;
}

void User::screenshot(const std::filesystem::path& file) const {
  tool({"import", "-window", "root", file.string()});
}

void SessionTest::SetUp() {
  // mkdtemp replaces the XXXXXX in place, so pattern then names the new directory. A failed ASSERT
  // returns from SetUp, and the test body does not run.
  std::string pattern = testing::TempDir() + "varnel_e2e.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  for (const char* dir : {"home", "data", "config", "cache", "runtime"}) {
    std::filesystem::create_directories(root_ / dir);
  }
  // Sets mode 0700, as XDG_RUNTIME_DIR requires.
  std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
  display_ = std::make_unique<VirtualDisplay>(root_ / "xvfb.log");
  ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start; see " << root_ / "xvfb.log";
  user_.emplace(display_->name(), root_ / "home");
}

void SessionTest::TearDown() {
  if (HasFailure() && user_) {
    // The screenshot is taken while the display still runs. program_ is dropped before display_,
    // so the program ends while its display exists.
    user_->screenshot(root_ / "failure.png");
  }
  program_.reset();
  user_.reset();
  display_.reset();
  if (HasFailure()) {
    std::cerr << "kept the screenshots and logs in " << root_ << "\n";
  } else {
    std::filesystem::remove_all(root_);
  }
}

std::vector<std::string> SessionTest::program_env() const {
  // Every directory points inside the test root, and nothing else from the test's environment
  // passes except the names listed below.
  std::vector<std::string> env = {
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      "HOME=" + (root_ / "home").string(),
      "XDG_DATA_HOME=" + (root_ / "data").string(),
      "XDG_CONFIG_HOME=" + (root_ / "config").string(),
      "XDG_CACHE_HOME=" + (root_ / "cache").string(),
      "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
      "DISPLAY=" + display_->name(),
  };
  // The test CA of the HTTPS fake servers, and no proxy between; a
  // sanitizer build keeps its options.
  for (const char* name :
       {"SSL_CERT_FILE", "NO_PROXY", "no_proxy", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) {
      env.push_back(std::string(name) + "=" + value);
    }
  }
  return env;
}

}  // namespace e2e
