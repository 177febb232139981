#pragma once

// What an end-to-end test needs around the built program: child processes,
// a virtual display of its own, and the X tools that act as the user.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace e2e {

using Clock = std::chrono::steady_clock;

// Polls `done` until it holds. The deadline only keeps a broken run from
// hanging; false means the condition never held.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds deadline = std::chrono::seconds(40));

// A child process, ended and reaped when dropped if it still runs. With
// `own_group` it leads a process group of its own, so that the helpers it
// starts end with it.
class Child {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::filesystem::path out = "/dev/null";  // standard output
    std::filesystem::path err = "/dev/null";  // standard error
    bool own_group = false;
    // One of our descriptors, and the number the child finds it under.
    std::optional<std::pair<int, int>> pass_fd;
  };

  explicit Child(const Options& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once the child has ended; -1 for a child ended by a signal.
  std::optional<int> exit_status();
  // Waits for the end; none when the deadline passed first.
  std::optional<int> wait(std::chrono::milliseconds deadline);
  // Ends the child (its group too when it leads one) and reaps it.
  void kill();

 private:
  pid_t pid_ = -1;
  bool own_group_ = false;
  std::optional<int> status_;
};

// Runs a short tool to its end; its standard output, or none when it failed.
std::optional<std::string> run_tool(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env);

// An X server for one test, so that keys and clicks reach no other test's
// windows. There is no window manager.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::filesystem::path& log);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N", empty when the server did not come up.
  const std::string& name() const { return name_; }

 private:
  std::optional<Child> server_;
  std::string name_;
};

struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The user at the keyboard and mouse of one display.
class User {
 public:
  User(std::string display, std::filesystem::path home);

  std::vector<std::string> env() const;
  std::optional<std::string> tool(std::vector<std::string> argv) const;

  // Windows on screen whose name matches the regular expression.
  std::vector<std::string> windows(const std::string& name_pattern) const;
  std::string window_name(const std::string& window) const;
  std::optional<Geometry> geometry(const std::string& window) const;
  // One property as xprop prints it.
  std::string property(const std::string& window, const std::string& name) const;

  // Gives the window the keyboard, as a window manager would for a new window.
  void focus(const std::string& window) const;
  // Gives the keyboard to the desktop itself, as when another program is
  // chosen.
  void focus_desktop() const;
  void type(const std::string& text) const;
  void keys(const std::vector<std::string>& names) const;
  void click(int x, int y) const;
  // Asks the window to close, as a window manager does on Alt+F4.
  bool ask_to_close(const std::string& window) const;
  // The whole screen into a PNG file.
  void screenshot(const std::filesystem::path& file) const;

 private:
  std::string display_;
  std::filesystem::path home_;
};

// A test with a temporary root holding the user's home, data, config, cache
// and runtime directories, a display of its own and a user on it. The
// program under test runs as `program_`. Screenshots and logs of a failed
// test are kept.
class SessionTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Standard variables only: the program reads none of its own.
  std::vector<std::string> program_env() const;

  std::filesystem::path root_;
  std::unique_ptr<VirtualDisplay> display_;
  std::optional<User> user_;
  std::optional<Child> program_;
};

}  // namespace e2e
