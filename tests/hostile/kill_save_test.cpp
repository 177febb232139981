// The program killed while it saves its list: whatever the moment, the store
// file holds the last list it reported saved or the one after, in full, and
// the next start reads it as it is.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/store_list.hpp"
#include "kill_lists.hpp"
#include "platform/app.hpp"
#include "platform/store.hpp"
#include "temp_files.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using varnel::servers::ServerList;

// One run of the saver, with what it reported.
class Saver {
 public:
  Saver(const fs::path& dir, std::uint64_t seed, int hold) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    read_fd_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 onto the report descriptor drops close-on-exec there only.
    posix_spawn_file_actions_adddup2(&actions, fds[1], kill_test::kReportFd);
    std::vector<std::string> args = {VARNEL_KILL_SAVER, dir.string(), std::to_string(seed)};
    if (hold != 0) {
      args.push_back(std::to_string(hold));
    }
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const int error =
        posix_spawn(&pid_, VARNEL_KILL_SAVER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (error != 0) {
      ADD_FAILURE() << "cannot start the saver: " << error;
      pid_ = -1;
    }
  }
  ~Saver() {
    if (pid_ > 0) {
      kill_now();
    }
    ::close(read_fd_);
  }
  Saver(const Saver&) = delete;
  Saver& operator=(const Saver&) = delete;

  // Reads reports until `until`, until it reports "R", or until it ends.
  void read_until(Clock::time_point until) {
    while (!ended_ && !held_) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
      if (left.count() <= 0) {
        return;
      }
      pollfd poll_fd{read_fd_, POLLIN, 0};
      // Rounded up, so that a wait never spins at zero.
      const int ms = static_cast<int>((left.count() + 999) / 1000);
      if (::poll(&poll_fd, 1, ms) > 0) {
        read_some();
      }
    }
  }

  // SIGKILL, then every report the saver wrote before it died.
  void kill_now() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
    while (!ended_) {
      read_some();
    }
  }

  // Waits for a saver that was not killed to end by itself.
  void finish(Clock::time_point until) {
    read_until(until);
    if (ended_) {
      reap();
    }
  }

  std::optional<int> loaded() const { return loaded_; }
  const std::vector<int>& saved() const { return saved_; }
  std::optional<int> held() const { return held_; }
  bool ended() const { return ended_; }
  // The wait status once reaped.
  std::optional<int> status() const { return status_; }
  Clock::time_point started() const { return started_; }
  std::optional<Clock::time_point> loaded_at() const { return loaded_at_; }
  const std::vector<Clock::time_point>& saved_at() const { return saved_at_; }

 private:
  void reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    pid_ = -1;
  }

  void read_some() {
    char buffer[4096];
    const ssize_t got = ::read(read_fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      return;
    }
    if (got <= 0) {
      ended_ = true;
      return;
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      const int number = std::atoi(line.c_str() + 2);
      switch (line[0]) {
        case 'L':
          loaded_ = number;
          loaded_at_ = Clock::now();
          break;
        case 'S':
          saved_.push_back(number);
          saved_at_.push_back(Clock::now());
          break;
        case 'R':
          held_ = number;
          break;
        default:
          ADD_FAILURE() << "unknown report: " << line;
      }
    }
  }

  pid_t pid_ = -1;
  int read_fd_ = -1;
  Clock::time_point started_ = Clock::now();
  std::string pending_;
  bool ended_ = false;
  std::optional<int> loaded_;
  std::optional<Clock::time_point> loaded_at_;
  std::vector<int> saved_;
  std::vector<Clock::time_point> saved_at_;
  std::optional<int> held_;
  std::optional<int> status_;
};

class KillSaveTest : public varnel::testing_support::TempDirTest {
 protected:
  fs::path file() const { return root_ / "servers.json"; }

  // The number of the list the file holds, after checking that it is that
  // list, whole, and that the program's load reads it as it is, with no copy
  // set aside. 0 when there is no file.
  int number_in_file() {
    if (!fs::exists(file())) {
      return 0;
    }
    const json stored = json::parse(varnel::testing_support::read_bytes(file()), nullptr, false);
    if (!stored.is_object() || !stored.contains("servers")) {
      ADD_FAILURE() << "not a whole store: " << varnel::testing_support::read_bytes(file()).size()
                    << " bytes";
      return -1;
    }
    const auto servers = varnel::servers::servers_from_store(stored["servers"]);
    const std::optional<int> number =
        servers ? kill_test::number_of(ServerList{*servers, std::nullopt}) : std::nullopt;
    if (!number) {
      ADD_FAILURE() << "not one of the saved lists";
      return -1;
    }
    const ServerList expected = kill_test::list_for(*number, seed_);
    const json written = {{"servers", varnel::servers::servers_to_store(expected.servers)},
                          {"current", expected.current ? json(*expected.current) : json(nullptr)}};
    EXPECT_EQ(stored, written) << "list " << *number;

    // As the next start of the program reads it.
    varnel::platform::App app =
        varnel::platform::Builder().build_headless(varnel::platform::Context{});
    app.manage(std::make_shared<varnel::platform::StoreService>(
        varnel::platform::StoreService::Directory{root_}));
    EXPECT_TRUE(varnel::desktop::load_list(app) == expected) << "list " << *number;
    EXPECT_FALSE(fs::exists(root_ / "servers.json.bak"));
    return *number;
  }

  std::uint64_t seed_ = 0;
};

std::uint64_t test_seed() {
  if (const char* given = std::getenv("VARNEL_KILL_SEED")) {
    return std::strtoull(given, nullptr, 10);
  }
  return std::random_device()();
}

TEST_F(KillSaveTest, AKillAtAnyMomentLeavesTheLastSavedListOrTheNext) {
  seed_ = test_seed();
  SCOPED_TRACE("VARNEL_KILL_SEED=" + std::to_string(seed_));
  std::mt19937_64 random(seed_);
  const auto percent = [&random] { return std::uniform_int_distribution<int>(0, 99)(random); };

  // What a run takes, measured as the runs go, to spread the kills over
  // start-up and the saves alike on a machine of any speed.
  double startup_us = 20000;
  double save_us = 2000;

  int in_file = 0;
  int kills_among_saves = 0;
  int holds = 0;
  bool finished = false;
  for (int run = 0; !finished; ++run) {
    ASSERT_LT(run, 1000) << "the saves make no progress";
    enum class Kill { kAtStart, kBeforeRename, kAfterDelay } how;
    int hold = 0;
    const int roll = percent();
    if (roll < 6) {
      how = Kill::kAtStart;
    } else if (roll < 24 && in_file < kill_test::kSaves) {
      how = Kill::kBeforeRename;
      hold = std::min(kill_test::kSaves, in_file + 1 + percent() % 5);
    } else {
      how = Kill::kAfterDelay;
    }

    Saver saver(root_, seed_, hold);
    const Clock::time_point started = saver.started();
    if (how == Kill::kAfterDelay) {
      // Half of them during start-up and loading, half among the saves.
      const double from = percent() < 50 ? 0 : startup_us;
      const double to = from == 0 ? startup_us : startup_us + 20 * save_us;
      const auto delay = std::chrono::microseconds(
          static_cast<long>(std::uniform_real_distribution<double>(from, to)(random)));
      saver.read_until(started + delay);
    } else if (how == Kill::kBeforeRename) {
      saver.read_until(started + std::chrono::seconds(60));
      ASSERT_EQ(saver.held(), hold) << "run " << run;
      // Written in full but not yet in place: the file still holds the last save.
      EXPECT_EQ(number_in_file(), hold - 1) << "run " << run;
      ++holds;
    }
    const bool ended_by_itself = saver.ended();
    if (ended_by_itself) {
      saver.finish(started + std::chrono::seconds(60));
      ASSERT_TRUE(saver.status() && WIFEXITED(*saver.status()) && WEXITSTATUS(*saver.status()) == 0)
          << "run " << run << ": the saver failed";
    } else {
      saver.kill_now();
      kills_among_saves += saver.loaded() ? 1 : 0;
    }

    // Every run starts from the file the last one left.
    if (saver.loaded()) {
      EXPECT_EQ(*saver.loaded(), in_file) << "run " << run;
    }
    const std::vector<int>& saved = saver.saved();
    for (std::size_t i = 0; i < saved.size(); ++i) {
      ASSERT_EQ(saved[i], in_file + 1 + static_cast<int>(i)) << "run " << run;
    }
    const int last_reported = saved.empty() ? in_file : saved.back();
    const int now_in_file = number_in_file();
    ASSERT_TRUE(now_in_file == last_reported || now_in_file == last_reported + 1)
        << "run " << run << ": the file holds list " << now_in_file << ", the last save reported "
        << last_reported;
    if (how == Kill::kBeforeRename) {
      EXPECT_EQ(now_in_file, hold - 1) << "run " << run;
    }
    in_file = now_in_file;

    if (ended_by_itself) {
      ASSERT_EQ(in_file, kill_test::kSaves);
      finished = true;
    } else if (in_file == kill_test::kSaves) {
      // Killed after its last save: one more start finds nothing to do.
      continue;
    }

    if (saver.loaded_at()) {
      const double startup =
          std::chrono::duration<double, std::micro>(*saver.loaded_at() - started).count();
      startup_us = (startup_us + startup) / 2;
    }
    const auto& times = saver.saved_at();
    if (times.size() >= 2) {
      const double each =
          std::chrono::duration<double, std::micro>(times.back() - times.front()).count() /
          static_cast<double>(times.size() - 1);
      save_us = (save_us + each) / 2;
    }
  }
  EXPECT_EQ(number_in_file(), kill_test::kSaves);
  // The kills reached the saves, not only the starts.
  EXPECT_GT(kills_among_saves, 0);
  EXPECT_GT(holds, 0);
}

}  // namespace
