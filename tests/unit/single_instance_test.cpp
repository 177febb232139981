#include "platform/single_instance.hpp"

#include <fcntl.h>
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
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

  fs::path runtime_;
  std::optional<std::string> saved_runtime_;
};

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
  first.on_request([&] { ++asked_first; });
  second.on_request([&] { ++asked_second; });

  // A later start waits for its answer; the holders answer on this thread.
  const auto later_start = [](const fs::path& dir) {
    std::atomic<bool> done = false;
    std::optional<Outcome> outcome;
    std::thread start([&] {
      outcome = SingleInstance(dir).outcome();
      done = true;
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < give_up) {
      if (!g_main_context_iteration(nullptr, FALSE)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    start.join();
    return outcome;
  };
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
