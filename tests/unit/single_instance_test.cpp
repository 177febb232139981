#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/gobject.hpp"
#include "temp_files.hpp"

namespace varnel::platform {
namespace {

namespace fs = std::filesystem;
using Outcome = SingleInstance::Outcome;
using testing_support::names_in;

// What a socket address holds, without its closing NUL.
constexpr std::size_t kMaxSocketPath = 107;

class SingleInstanceTest : public testing_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
      saved_runtime_ = runtime;
    }
    runtime_ = root_ / "run";
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    set_runtime(runtime_.string());
  }
  void TearDown() override {
    set_runtime(saved_runtime_);
    TempDirTest::TearDown();
  }
  static void set_runtime(const std::optional<std::string>& value) {
    if (value) {
      ::setenv("XDG_RUNTIME_DIR", value->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  // A directory whose path is `length` bytes long.
  fs::path dir_of_length(std::size_t length, const std::string& last = "app") const {
    const std::size_t fixed = root_.native().size() + 2 + last.size();
    EXPECT_GT(length, fixed);
    return root_ / std::string(length - fixed, 'd') / last;
  }

  // Runs `work` on another thread while this one answers for the holders,
  // as their main loop would.
  static void serve_while(const std::function<void()>& work) {
    std::atomic<bool> done = false;
    std::thread worker([&] {
      work();
      done = true;
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < give_up) {
      if (!g_main_context_iteration(nullptr, FALSE)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    worker.join();
  }
  static std::optional<Outcome> later_start(const fs::path& dir, const std::string& token = {}) {
    std::optional<Outcome> outcome;
    serve_while([&] { outcome = SingleInstance(dir, token).outcome(); });
    return outcome;
  }

  fs::path runtime_;
  std::optional<std::string> saved_runtime_;
};

// What `work` returns in a child that runs as nobody when the test runs as
// root; -1 when it was killed, as it is when it hangs.
int in_child_as_nobody(const std::function<int()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(20);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(100);
    }
    ::_exit(work());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

TEST_F(SingleInstanceTest, TheSocketIsInTheDirectoryWhenItFitsElseInTheRuntimeDirectory) {
  const fs::path fits = dir_of_length(kMaxSocketPath - std::string("/app.sock").size());
  EXPECT_EQ(instance_socket(fits), fits / "app.sock");

  const fs::path over = dir_of_length(kMaxSocketPath - std::string("/app.sock").size() + 1);
  const std::optional<fs::path> hashed = instance_socket(over);
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->parent_path(), runtime_);
  EXPECT_TRUE(hashed->filename().string().starts_with("app-")) << *hashed;
  EXPECT_TRUE(hashed->filename().string().ends_with(".sock")) << *hashed;
  EXPECT_LE(hashed->native().size(), kMaxSocketPath);
  EXPECT_EQ(instance_socket(over), hashed);

  // Directories that differ only past the first 200 bytes.
  const fs::path a = dir_of_length(200, "a/app");
  const fs::path b = dir_of_length(200, "b/app");
  ASSERT_TRUE(instance_socket(a) && instance_socket(b));
  EXPECT_NE(instance_socket(a), instance_socket(b));

  // Without a runtime directory that holds the name, none: never a cut path.
  for (const std::optional<std::string>& runtime :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("run/user/0"),
        std::optional<std::string>("/" + std::string(80, 'r'))}) {
    set_runtime(runtime);
    EXPECT_EQ(instance_socket(a), std::nullopt) << runtime.value_or("(unset)");
  }
}

// A runtime directory that is not this account's, or that others may enter,
// may hold a socket of theirs under the name: a later start would take its
// answer for the holder's.
TEST_F(SingleInstanceTest, ARuntimeDirectoryOthersCanReachIsNotUsed) {
  const fs::path dir = dir_of_length(200);
  ASSERT_TRUE(instance_socket(dir));
  struct Case {
    std::string name;
    fs::perms mode;
    bool other_owner;
  };
  std::vector<Case> cases = {
      {"open to all", fs::perms::all, false},
      {"open to its group", fs::perms::owner_all | fs::perms::group_all, false},
      {"readable by others", fs::perms::owner_all | fs::perms::others_read, false},
  };
  // Only root can give a directory away.
  if (::geteuid() == 0) {
    cases.push_back({"another account's", fs::perms::owner_all, true});
  }
  for (const Case& c : cases) {
    const fs::path runtime = root_ / c.name;
    fs::create_directories(runtime);
    fs::permissions(runtime, c.mode);
    if (c.other_owner) {
      ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
    }
    set_runtime(runtime.string());
    EXPECT_EQ(instance_socket(dir), std::nullopt) << c.name;
  }
  const fs::path file = root_ / "file";
  testing_support::write_bytes(file, "");
  fs::permissions(file, fs::perms::owner_all);
  set_runtime(file.string());
  EXPECT_EQ(instance_socket(dir), std::nullopt);
}

// Two data directories that share their first 107 bytes: each has its own
// holder, a later start reaches the holder of its own directory, and nothing
// is made outside the directories and the runtime directory.
TEST_F(SingleInstanceTest, TwoLongDirectoriesEachHaveTheirOwnHolder) {
  const fs::path a = dir_of_length(200, "a/app");
  const fs::path b = dir_of_length(200, "b/app");
  SingleInstance first(a);
  SingleInstance second(b);
  ASSERT_EQ(first.outcome(), Outcome::kHolder);
  ASSERT_EQ(second.outcome(), Outcome::kHolder);
  int asked_first = 0;
  int asked_second = 0;
  first.on_request([&](const std::string&) { ++asked_first; });
  second.on_request([&](const std::string&) { ++asked_second; });

  EXPECT_EQ(later_start(b), Outcome::kAnswered);
  EXPECT_EQ(asked_first, 0);
  EXPECT_EQ(asked_second, 1);
  EXPECT_EQ(later_start(a), Outcome::kAnswered);
  EXPECT_EQ(asked_first, 1);
  EXPECT_EQ(asked_second, 1);

  EXPECT_EQ(names_in(root_),
            (std::vector<std::string>{a.parent_path().parent_path().filename().string(), "run"}));
  EXPECT_EQ(names_in(a.parent_path().parent_path()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(names_in(a), std::vector<std::string>{"app.lock"});
  EXPECT_EQ(names_in(runtime_).size(), 2u);
  first.stop_listening();
  second.stop_listening();
  EXPECT_TRUE(names_in(runtime_).empty());
}

// With nowhere to put a socket, the lock alone guards the directory: a later
// start does not run, and no file is made anywhere else.
TEST_F(SingleInstanceTest, WithoutARuntimeDirectoryALongDirectoryIsGuardedByTheLockAlone) {
  set_runtime(std::nullopt);
  const fs::path dir = dir_of_length(200);
  SingleInstance first(dir);
  ASSERT_EQ(first.outcome(), Outcome::kHolder);
  EXPECT_EQ(SingleInstance(dir).outcome(), Outcome::kUnanswered);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"app.lock"});
  EXPECT_EQ(names_in(dir.parent_path()), std::vector<std::string>{"app"});
  EXPECT_EQ(names_in(root_).size(), 2u);
}

// What someone put in the lock file's place neither holds a start up nor
// leads it to make or open a file elsewhere. A FIFO this account can only
// read still guards: the lock is taken on it.
TEST_F(SingleInstanceTest, ALockFileThatIsNoFileNeitherBlocksNorLeadsElsewhere) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& lock)> make;
  };
  const std::vector<Case> cases = {
      {"read-only FIFO", [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0444), 0); }},
      {"link to a missing file", [](const fs::path& lock) { fs::create_symlink("target", lock); }},
  };
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / c.name;
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    ASSERT_EQ(::chown(dir.c_str(), ::geteuid() == 0 ? 65534 : ::geteuid(), -1), 0);
    ASSERT_NO_FATAL_FAILURE(c.make(dir / "app.lock"));
    EXPECT_EQ(in_child_as_nobody([&] {
                SingleInstance holder(dir);
                return holder.outcome() == Outcome::kHolder ? 0 : 1;
              }),
              0);
    EXPECT_FALSE(fs::exists(dir / "target"));
  }
}

// A later start hands its launch token to the holder, which gets it as
// sent; one that would not be fit to pass on is dropped.
TEST_F(SingleInstanceTest, ALaterStartHandsItsLaunchTokenToTheHolder) {
  const fs::path dir = root_ / "data";
  SingleInstance holder(dir);
  ASSERT_EQ(holder.outcome(), Outcome::kHolder);
  std::vector<std::string> tokens;
  holder.on_request([&](const std::string& token) { tokens.push_back(token); });
  const std::string longest(kMaxLaunchToken, 't');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"launcher/varnel/1234-0-host_TIME5678", "launcher/varnel/1234-0-host_TIME5678"},
      {longest, longest},
      {longest + "t", ""},
      {"two words", ""},
      {"line\nbreak", ""},
      {"quo\"te", ""},
      {"\xc3\xa9t\xc3\xa9", ""},
  };
  for (const auto& [sent, got] : cases) {
    tokens.clear();
    EXPECT_EQ(later_start(dir, sent), Outcome::kAnswered) << sent;
    EXPECT_EQ(tokens, std::vector<std::string>{got}) << sent;
  }
}

// What the holder reads from its socket stays bounded: an odd token is
// dropped, and a line that runs on or never ends is not answered at all.
TEST_F(SingleInstanceTest, TheHolderReadsOneBoundedLine) {
  const fs::path dir = root_ / "data";
  SingleInstance holder(dir);
  ASSERT_EQ(holder.outcome(), Outcome::kHolder);
  std::vector<std::string> tokens;
  holder.on_request([&](const std::string& token) { tokens.push_back(token); });
  struct Case {
    std::string sent;
    std::string reply;
    std::vector<std::string> tokens;
  };
  const std::string longest(kMaxLaunchToken, 't');
  const std::vector<Case> cases = {
      {"\n", "ok\n", {""}},
      {"abc\nrest", "ok\n", {"abc"}},
      {longest + "\n", "ok\n", {longest}},
      {std::string("a\0b\n", 4), "ok\n", {""}},
      {"bad\x01\n", "ok\n", {""}},
      {longest + "t\n", "", {}},
      {std::string(100000, 'x'), "", {}},
      {"no end", "", {}},
  };
  for (const Case& c : cases) {
    tokens.clear();
    std::string reply;
    serve_while([&] {
      GPtr<GSocketClient> client = adopt(g_socket_client_new());
      g_socket_client_set_timeout(client.get(), 20);
      GPtr<GSocketAddress> address = adopt(g_unix_socket_address_new((dir / "app.sock").c_str()));
      GPtr<GSocketConnection> connection = adopt(g_socket_client_connect(
          client.get(), G_SOCKET_CONNECTABLE(address.get()), nullptr, nullptr));
      if (!connection) {
        reply = "(no connection)";
        return;
      }
      // The holder may close before all of a long line is out.
      (void)g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection.get())),
                                      c.sent.data(), c.sent.size(), nullptr, nullptr, nullptr);
      char buffer[16];
      gsize got = 0;
      (void)g_input_stream_read_all(g_io_stream_get_input_stream(G_IO_STREAM(connection.get())),
                                    buffer, sizeof buffer, &got, nullptr, nullptr);
      reply.assign(buffer, got);
    });
    EXPECT_EQ(reply, c.reply) << c.sent.substr(0, 40);
    EXPECT_EQ(tokens, c.tokens) << c.sent.substr(0, 40);
  }
}

// The token is read from the launcher's variables and then dropped, so no
// child takes it for its own.
TEST(LaunchTokenTest, IsTakenFromTheLauncherAndForgotten) {
  struct Case {
    std::optional<std::string> wayland;
    std::optional<std::string> x11;
    std::string token;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ""},         {"wl-token", std::nullopt, "wl-token"},
      {std::nullopt, "x11_TIME1", "x11_TIME1"}, {"wl-token", "x11_TIME1", "wl-token"},
      {"", "x11_TIME1", "x11_TIME1"},           {"two words", "x11_TIME1", ""},
  };
  const auto set = [](const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const Case& c : cases) {
    set("XDG_ACTIVATION_TOKEN", c.wayland);
    set("DESKTOP_STARTUP_ID", c.x11);
    EXPECT_EQ(launch_token(), c.token) << c.wayland.value_or("-") << " " << c.x11.value_or("-");
    forget_launch_token();
    EXPECT_EQ(std::getenv("XDG_ACTIVATION_TOKEN"), nullptr);
    EXPECT_EQ(std::getenv("DESKTOP_STARTUP_ID"), nullptr);
  }
}

// A lock file this account cannot write (a start as root left it) still
// guards: the lock is taken on it for reading. As root, which may write any
// file, a start as root makes the lock file and the holder then runs as
// nobody in a child.
TEST_F(SingleInstanceTest, ALockFileThatCannotBeWrittenStillGuards) {
  const fs::path dir = root_ / "data";
  fs::create_directories(dir);
  const fs::path lock = dir / "app.lock";
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    const pid_t root_start = ::fork();
    if (root_start == 0) {
      SingleInstance once(dir);
      ::_exit(once.outcome() == Outcome::kHolder ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(root_start, &status, 0), root_start);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  } else {
    testing_support::write_bytes(lock, "");
    ASSERT_EQ(::chmod(lock.c_str(), 0444), 0);
  }
  int ready[2];
  int finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(finish[1]);
    if (as_root && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(2);
    }
    {
      SingleInstance holder(dir);
      const char state = holder.outcome() == Outcome::kHolder ? 'h' : 'o';
      (void)!::write(ready[1], &state, 1);
      char end;
      (void)!::read(finish[0], &end, 1);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(finish[0]);
  char state = 0;
  EXPECT_EQ(::read(ready[0], &state, 1), 1);
  EXPECT_EQ(state, 'h');
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the holder runs unguarded";
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(fd);
  ::close(finish[1]);
  ::close(ready[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace varnel::platform
