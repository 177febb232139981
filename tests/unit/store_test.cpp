/*
 * Tests the generic JSON store: StoreService hands out one shared Store per name under a data
 * directory, a Store keeps top-level keys through get and set, save writes them with
 * write_file_atomically, and take_kept_copy reports an unusable original that the first save
 * copied or moved aside. It also checks how app_data_dir chooses among XDG_DATA_HOME, HOME and the
 * account's home directory. Tests that need process-wide limits, such as a file-size limit, a
 * seccomp filter or a kill on hang, run the code in a forked child and compare the text it sends
 * back through a pipe. The expected rules are that any file loads, an unusable one is kept at the
 * first free ".bak" name before being replaced, and a failed write leaves the old file and no
 * temporary file.
 */
#include "platform/store.hpp"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/atomic_file.hpp"
#include "temp_files.hpp"

namespace varnel::platform {
namespace {

using testing_support::names_in;
using testing_support::read_bytes;
using testing_support::TempDirTest;
using testing_support::write_bytes;

namespace fs = std::filesystem;
using nlohmann::json;

// Saves report OS failures as strerror text, so expected errors are built from the same errno
// value.
std::string os_error(int error) {
  return std::strerror(error);
}

// A forked process running `child` with the write end of a pipe, and the
// read end for the parent.
struct Child {
  pid_t pid;
  int out;
};

// The child closes the read end, runs `child`, then leaves with _exit(0), so no test-framework
// teardown or exit handlers run in it.
template <class F>
Child fork_child(F child) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    child(pipe_fds[1]);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The parent has closed its write end, so reading the pipe ends once the child exits.
  return Child{pid, pipe_fds[0]};
}

std::string read_all(int fd) {
  std::string output;
  char buffer[256];
  ssize_t count;
  // Stops at end of file or on a read error, whichever comes first.
  while ((count = ::read(fd, buffer, sizeof buffer)) > 0) {
    output.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return output;
}

// Runs `child` in a forked process and returns what it wrote to the pipe it
// was given, once the process has ended.
template <class F>
std::string in_child(F child) {
  // All output is read before waitpid, so a child that fills the pipe is never left blocked while
  // the parent waits on it.
  const Child forked = fork_child(std::move(child));
  std::string output = read_all(forked.out);
  int status = 0;
  EXPECT_EQ(::waitpid(forked.pid, &status, 0), forked.pid);
  // A child killed by a signal or exiting with nonzero status fails the test here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return output;
}

// Like in_child, for a child that may hang or grow without bound: it is
// killed after 10 s or once it holds more than 1 GiB, and the text then
// says so.
template <class F>
std::string in_watched_child(F child) {
  const Child forked = fork_child(std::move(child));
  const pid_t pid = forked.pid;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string stopped;
  int status = 0;
  // Polls every 20 ms with WNOHANG, checking the child's resident size and the clock.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    // If the child has just ended the file may be gone, and rss_kib stays 0.
    std::ifstream proc("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    long rss_kib = 0;
    while (std::getline(proc, line)) {
      if (line.starts_with("VmRSS:")) {
        // substr(6) drops "VmRSS:"; stol skips the spaces and stops at " kB".
        rss_kib = std::stol(line.substr(6));
      }
    }
    // VmRSS is in KiB, so 1024 * 1024 KiB is 1 GiB.
    if (rss_kib > 1024 * 1024) {
      stopped = "(grew past 1 GiB)";
    } else if (std::chrono::steady_clock::now() > give_up) {
      stopped = "(did not end within 10 s)";
    }
    if (!stopped.empty()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string output = read_all(forked.out);
  // After a kill the stopping note replaces anything the child had sent.
  return stopped.empty() ? output : stopped;
}

void send(int fd, std::string_view text) {
  (void)!::write(fd, text.data(), text.size());
}

// Makes the kernel refuse every mode change of this process with EPERM.
bool refuse_mode_changes() {
  // Classic BPF: the first instruction loads the system call number from seccomp_data.
  std::vector<sock_filter> filter{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  const std::vector<long> calls{
      SYS_fchmod,
      SYS_fchmodat,
#ifdef SYS_chmod
      SYS_chmod,
#endif
#ifdef SYS_fchmodat2
      SYS_fchmodat2,
#endif
  };
  // With three calls, jumps sit at indices 1 to 3, ALLOW at 4 and ERRNO at 5; call 0 jumps 3 ahead
  // from index 1 to land on 5, call 2 jumps 1 ahead from index 3 to land on 5.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // To the last instruction, the refusal.
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(calls[i]),
                              static_cast<__u8>(calls.size() - i), 0));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  // PR_SET_NO_NEW_PRIVS must be set before an unprivileged process may install a seccomp filter.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

class StoreTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Two levels below root_, neither created, so a save has to create both.
    dir_ = root_ / "data" / "app";
  }

  std::shared_ptr<Store> open_store(StoreService& service) {
    auto store = service.open("store.json");
    EXPECT_TRUE(store.ok());
    // Returns null when open fails, after the EXPECT has recorded the failure.
    return store.ok() ? *store : nullptr;
  }

  fs::path file() const { return dir_ / "store.json"; }

  fs::path dir_;
};

// Saves XDG_DATA_HOME and HOME before each test and restores them, unset if they were unset, so
// the tests' changes do not leak.
class EnvTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      set(name.c_str(), value);
    }
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(EnvTest, AppDataDirPrefersAnAbsoluteXdgDataHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<fs::path> dir;
  };
  const std::optional<std::string> unset;
  // The expected fallback is the home directory from the account database for this user.
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  const fs::path account_data = fs::path(account->pw_dir) / ".local/share/id.example";
  // An absolute XDG_DATA_HOME wins; a relative or empty one is ignored. Then an absolute HOME is
  // used; an unset or empty HOME falls to the account's home, but a relative HOME gives no
  // directory at all.
  const Case cases[] = {
      {"/xdg/data", "/home/u", fs::path("/xdg/data/id.example")},
      {"/xdg/data", unset, fs::path("/xdg/data/id.example")},
      {"relative/data", "/home/u", fs::path("/home/u/.local/share/id.example")},
      {"", "/home/u", fs::path("/home/u/.local/share/id.example")},
      {unset, "/home/u", fs::path("/home/u/.local/share/id.example")},
      // Without HOME, as under `env -i`: the account's home directory.
      {unset, unset, account_data},
      {"relative", unset, account_data},
      // An empty HOME is no home: the account's, as without it.
      {"relative", "", account_data},
      {unset, "", account_data},
      {unset, "relative/home", std::nullopt},
  };
  for (const Case& c : cases) {
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(app_data_dir("id.example"), c.dir)
        << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

TEST_F(EnvTest, ServiceResolvesItsDirectoryFromTheEnvironment) {
  set("XDG_DATA_HOME", "/xdg/data");
  // Each service is built after the environment is set, and its file path joins the chosen
  // directory with the store name.
  StoreService service("id.example");
  auto store = service.open("s.json");
  ASSERT_TRUE(store.ok());
  EXPECT_EQ((*store)->file(), fs::path("/xdg/data/id.example/s.json"));

  set("XDG_DATA_HOME", std::nullopt);
  set("HOME", "relative/home");
  StoreService homeless("id.example");
  auto refused = homeless.open("s.json");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "unknown path");
}

TEST_F(StoreTest, OpenFailsOnlyWithoutADataDirectory) {
  StoreService service(StoreService::Directory{std::nullopt});
  auto store = service.open("store.json");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error(), "unknown path");
}

TEST_F(StoreTest, SameNameGivesTheSameStoreAcrossThreads) {
  // Eight threads open the same name at once; every one must get the same shared Store, and
  // another name a different one.
  StoreService service(StoreService::Directory{dir_});
  std::vector<std::shared_ptr<Store>> opened(8);
  std::vector<std::thread> threads;
  for (auto& slot : opened) {
    threads.emplace_back([&service, &slot] { slot = *service.open("store.json"); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (const auto& store : opened) {
    EXPECT_EQ(store, opened[0]);
  }
  EXPECT_NE(*service.open("other.json"), opened[0]);
}

TEST_F(StoreTest, FirstSaveCreatesTheDirectoryAndWritesTheLayout) {
  StoreService service(StoreService::Directory{dir_});
  auto store = open_store(service);
  // A missing file loads as empty, so get finds nothing.
  EXPECT_EQ(store->get("servers"), std::nullopt);
  store->set("servers", json::array());
  store->set("current", nullptr);
  store->set("other", {{"k", {1, "two"}}, {"e", json::object()}});
  ASSERT_TRUE(store->save().ok());
  // Sorted keys at every level, two-space indent, no trailing newline; the save creates both
  // missing directories and leaves nothing else in dir_.
  EXPECT_EQ(read_bytes(file()),
            "{\n"
            "  \"current\": null,\n"
            "  \"other\": {\n"
            "    \"e\": {},\n"
            "    \"k\": [\n"
            "      1,\n"
            "      \"two\"\n"
            "    ]\n"
            "  },\n"
            "  \"servers\": []\n"
            "}");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"store.json"});
  EXPECT_FALSE(store->take_kept_copy());
}

TEST_F(StoreTest, KeepsTheKeysItLoadedAndLetsTheLastRepeatWin) {
  fs::create_directories(dir_);
  write_bytes(file(), R"({"keep": {"x": [true]}, "set": 1, "set": 2, "s": "\u00e9\n"})");
  StoreService service(StoreService::Directory{dir_});
  auto store = open_store(service);
  EXPECT_EQ(store->get("set"), json(2));
  EXPECT_EQ(store->get("s"), json("\u00e9\n"));
  store->set("set", "new");
  ASSERT_TRUE(store->save().ok());
  EXPECT_EQ(read_bytes(file()),
            "{\n  \"keep\": {\n    \"x\": [\n      true\n    ]\n  },\n"
            "  \"s\": \"\u00e9\\n\",\n  \"set\": \"new\"\n}");
  EXPECT_FALSE(fs::exists(file().string() + ".bak"));
}

std::string nested(int depth) {
  return R"({"deep": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST_F(StoreTest, AnUnusableFileIsCopiedAsideBeforeTheFirstSaveReplacesIt) {
  struct Case {
    std::string bytes;
    std::string cause_start;
  };
  // Each file with the start of the cause reported; nested(256) is one level past what loads,
  // while 255 still loads in the test below.
  const Case cases[] = {
      {"", "parse error"},
      {"[]", "not a JSON object"},
      {R"(["a", {"b": 1}])", "not a JSON object"},
      {"null", "not a JSON object"},
      {R"("text")", "not a JSON object"},
      {R"({"servers": [{"origin": "https://a.ex)", "parse error"},
      {"{} {}", "parse error"},
      {std::string("\x7F"
                   "ELF\x02\x01\x00\xFF\xFE",
                   9),
       "parse error"},
      {"{\"a\": \"\xFF\xC3\"}", "parse error"},
      {nested(256), "nested too deeply"},
      {std::string(100000, '['), "nested too deeply"},
      {R"({"servers": [], "big": 1e400})", "number overflow"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write_bytes(file(), c.bytes);
    StoreService service(StoreService::Directory{dir_});
    auto store = open_store(service);
    // An unusable file loads as empty, so none of its keys are visible.
    EXPECT_EQ(store->get("deep"), std::nullopt);
    EXPECT_EQ(store->get("servers"), std::nullopt);

    store->set("k", 1);
    ASSERT_TRUE(store->save().ok());
    const auto kept = store->take_kept_copy();
    ASSERT_TRUE(kept) << c.bytes.substr(0, 40);
    EXPECT_TRUE(kept->cause.starts_with(c.cause_start)) << kept->cause;
    EXPECT_EQ(kept->cause.find("last read"), std::string::npos) << kept->cause;
    // The first kept copy takes the ".bak" name, holding the file's bytes unchanged.
    EXPECT_EQ(kept->path, fs::path(file().string() + ".bak"));
    EXPECT_EQ(read_bytes(kept->path), c.bytes);
    EXPECT_EQ(read_bytes(file()), "{\n  \"k\": 1\n}");

    // Once replaced, the file is ours: no further copy.
    store->set("k", 2);
    // Once the store has written the file, later saves copy nothing and leave the first copy as it
    // was.
    ASSERT_TRUE(store->save().ok());
    EXPECT_FALSE(store->take_kept_copy());
    EXPECT_EQ(read_bytes(kept->path), c.bytes);
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"store.json", "store.json.bak"}));
  }
}

TEST_F(StoreTest, NestingBelowTheLimitLoadsAndSaves) {
  fs::create_directories(dir_);
  write_bytes(file(), nested(255));
  StoreService service(StoreService::Directory{dir_});
  auto store = open_store(service);
  ASSERT_TRUE(store->get("deep"));
  ASSERT_TRUE(store->save().ok());
  EXPECT_FALSE(store->take_kept_copy());
  EXPECT_EQ(json::parse(read_bytes(file())), json::parse(nested(255)));
}

TEST_F(StoreTest, KeepOriginalCopiesALoadedFileButNotAMissingOne) {
  const std::string original = R"({"servers": 5})";
  fs::create_directories(dir_);
  write_bytes(file(), original);
  StoreService service(StoreService::Directory{dir_});
  auto store = open_store(service);
  // keep_original marks a readable file to be kept at the next save; the first cause is the one
  // reported and the second is ignored.
  store->keep_original("unreadable");
  store->keep_original("second cause is ignored");
  ASSERT_TRUE(store->save().ok());
  const auto kept = store->take_kept_copy();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->cause, "unreadable");
  EXPECT_EQ(read_bytes(kept->path), original);

  // With no file there is nothing to copy, so the save writes only the store file.
  StoreService empty_dir(StoreService::Directory{root_ / "b"});
  auto fresh = open_store(empty_dir);
  fresh->keep_original("unreadable");
  ASSERT_TRUE(fresh->save().ok());
  EXPECT_FALSE(fresh->take_kept_copy());
  EXPECT_EQ(names_in(root_ / "b"), std::vector<std::string>{"store.json"});
}

TEST_F(StoreTest, SaveFailsWhereARegularFileStandsForTheDirectory) {
  fs::create_directories(root_ / "data");
  // A regular file where the data directory should be: the save fails with ENOTDIR and the file is
  // left untouched.
  write_bytes(root_ / "data" / "app", "not a directory");
  StoreService service(StoreService::Directory{dir_});
  auto store = open_store(service);
  auto saved = store->save();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), os_error(ENOTDIR));
  EXPECT_EQ(read_bytes(root_ / "data" / "app"), "not a directory");

  // A directory further down fails the same way, since its parent is not a directory.
  StoreService below(StoreService::Directory{dir_ / "deeper"});
  auto deeper = open_store(below)->save();
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error(), os_error(ENOTDIR));
}

// A vfat volume mounted without `quiet` refuses every mode change that drops
// bits; the kernel refuses them alike here. What the user added is saved all
// the same, and the refusal is said once.
TEST_F(StoreTest, ADirectoryThatCannotBeNarrowedIsSaidOnceAndTheSavesGoOn) {
  // A mode of 0755 means making the directory private needs a mode change, which the filter in the
  // child refuses.
  fs::create_directories(dir_);
  fs::permissions(dir_, fs::perms(0755));
  StoreService service(StoreService::Directory{dir_});
  auto store = open_store(service);
  const std::string result = in_child([&](int out) {
    ::dup2(out, STDERR_FILENO);
    // Standard error was pointed at the pipe just above, so the one-time message lands in the same
    // text as the results.
    if (!refuse_mode_changes()) {
      send(out, "cannot refuse mode changes: " + os_error(errno));
      return;
    }
    for (const int value : {1, 2}) {
      store->set("k", value);
      auto saved = store->save();
      send(out, saved.ok() ? "saved\n" : saved.error() + "\n");
    }
  });
  // The message appears once, before the first result, and both saves still succeed.
  EXPECT_EQ(result,
            "cannot make " + dir_.string() + " private: " + os_error(EPERM) + "\nsaved\nsaved\n");
  EXPECT_EQ(read_bytes(file()), "{\n  \"k\": 2\n}");
}

// A directory is as unusable as any other file there: moved aside whole, it
// keeps what it holds, and the saves go on.
TEST_F(StoreTest, ADirectoryAtTheFilesPlaceIsMovedAsideAtTheFirstSave) {
  // A directory with contents where the file should be: the cause is EISDIR and it is moved aside
  // whole.
  fs::create_directories(file() / "inside");
  StoreService service(StoreService::Directory{dir_});
  auto store = open_store(service);
  store->set("k", 1);
  ASSERT_TRUE(store->save().ok());
  const auto kept = store->take_kept_copy();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->cause, os_error(EISDIR));
  EXPECT_EQ(kept->path, fs::path(file().string() + ".bak"));
  EXPECT_TRUE(fs::is_directory(kept->path / "inside"));
  EXPECT_EQ(read_bytes(file()), "{\n  \"k\": 1\n}");
  store->set("k", 2);
  ASSERT_TRUE(store->save().ok());
  EXPECT_FALSE(store->take_kept_copy());
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"store.json", "store.json.bak"}));
}

// Each unusable file goes to the first free name, copied or moved, so that
// no earlier copy is lost.
TEST_F(StoreTest, AnEarlierCopyIsNeverReplaced) {
  fs::create_directories(dir_);
  // ".bak.2" is taken in advance, so the third case must skip it and take ".bak.3".
  write_bytes(file().string() + ".bak.2", "older still");
  struct Case {
    std::function<void()> make;
    std::string kept_as;
  };
  const Case cases[] = {
      {[this] { write_bytes(file(), "first"); }, "store.json.bak"},
      {[this] { fs::create_directories(file() / "second"); }, "store.json.bak.1"},
      {[this] { write_bytes(file(), "[3]"); }, "store.json.bak.3"},
      {[this] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, "store.json.bak.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept_as);
    // Removes the store file left by the previous case, so each case starts with only its own
    // obstacle.
    fs::remove(file());
    c.make();
    StoreService service(StoreService::Directory{dir_});
    auto store = open_store(service);
    store->set("k", 1);
    ASSERT_TRUE(store->save().ok());
    const auto kept = store->take_kept_copy();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->path, dir_ / c.kept_as);
  }
  EXPECT_EQ(names_in(dir_),
            (std::vector<std::string>{"store.json", "store.json.bak", "store.json.bak.1",
                                      "store.json.bak.2", "store.json.bak.3", "store.json.bak.4"}));
  EXPECT_EQ(read_bytes(dir_ / "store.json.bak"), "first");
  EXPECT_TRUE(fs::is_directory(dir_ / "store.json.bak.1" / "second"));
  EXPECT_EQ(read_bytes(dir_ / "store.json.bak.2"), "older still");
  EXPECT_EQ(read_bytes(dir_ / "store.json.bak.3"), "[3]");
  // The FIFO is moved aside as it is, never opened for reading.
  EXPECT_EQ(fs::symlink_status(dir_ / "store.json.bak.4").type(), fs::file_type::fifo);
}

// A FIFO would block a read and a link to /dev/zero has no end, so each case runs in a watched
// child that is killed on hang or growth.
TEST_F(StoreTest, OnlyARegularFileUpTo64MiBIsReadAnythingElseIsMovedAside) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
    std::string cause;
    fs::file_type moved;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "not a regular file", fs::file_type::fifo},
      {"a link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); },
       "not a regular file", fs::file_type::symlink},
      {"a file over 64 MiB",
       [](const fs::path& at) {
         write_bytes(at, "{}");
         // 64 MiB plus one byte, one byte over the limit.
         fs::resize_file(at, 64 * 1024 * 1024 + 1);  // sparse: no blocks written
       },
       "larger than 64 MiB", fs::file_type::regular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.make(file());
    const std::string result = in_watched_child([this](int out) {
      StoreService service(StoreService::Directory{dir_});
      auto store = open_store(service);
      if (store->get("k")) {
        return send(out, "(read something)");
      }
      store->set("k", 1);
      auto saved = store->save();
      const auto kept = store->take_kept_copy();
      send(out, !saved.ok() ? saved.error() : kept ? kept->cause : "(kept nothing)");
    });
    EXPECT_EQ(result, c.cause);
    const fs::path moved = file().string() + ".bak";
    // symlink_status looks at the moved entry itself, not at what a link points to.
    EXPECT_EQ(fs::symlink_status(moved).type(), c.moved);
    // Checked first, as reading what is left must not hang the test itself.
    if (fs::symlink_status(file()).type() != fs::file_type::regular) {
      ADD_FAILURE() << "the store file was not replaced";
      continue;
    }
    EXPECT_EQ(read_bytes(file()), "{\n  \"k\": 1\n}");
  }
}

TEST_F(StoreTest, AFileUnreadableAtLoadAndGoneBySaveDoesNotBlockSaving) {
  // At load time the file's place holds a directory; it is removed before the save, so there is
  // nothing to keep and the save still succeeds.
  fs::create_directories(file() / "inside");
  StoreService service(StoreService::Directory{dir_});
  auto store = open_store(service);
  fs::remove_all(file());
  store->set("k", 1);
  ASSERT_TRUE(store->save().ok());
  EXPECT_FALSE(store->take_kept_copy());
  EXPECT_EQ(read_bytes(file()), "{\n  \"k\": 1\n}");
}

TEST_F(StoreTest, AFileWhoseBytesCannotBeReadIsMovedAsideWhole) {
  // A link to itself cannot be opened, even by root.
  fs::create_directories(dir_);
  // A link pointing to itself fails to open with ELOOP, and the link itself is what gets moved
  // aside.
  fs::create_symlink("store.json", file());
  StoreService service(StoreService::Directory{dir_});
  auto store = open_store(service);
  store->set("k", 1);
  ASSERT_TRUE(store->save().ok());
  const auto kept = store->take_kept_copy();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->cause, os_error(ELOOP));
  EXPECT_TRUE(fs::is_symlink(kept->path));
  EXPECT_EQ(read_bytes(file()), "{\n  \"k\": 1\n}");
}

TEST_F(StoreTest, WhenTheCopyCannotBeWrittenTheSaveFailsAndTheOriginalStays) {
  // 8192 '[' cannot be parsed, and the copy is twice the child's 4096-byte limit.
  const std::string original(8192, '[');
  fs::create_directories(dir_);
  write_bytes(file(), original);
  StoreService service(StoreService::Directory{dir_});
  auto store = open_store(service);
  store->set("k", 1);
  const std::string result = in_child([&](int out) {
    // The copy is larger than the process may write.
    ::signal(SIGXFSZ, SIG_IGN);
    // The hard limit stays unlimited so the child can raise the soft limit again below.
    rlimit limit{4096, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto saved = store->save();
    send(out, saved.ok() ? "saved" : saved.error());
    send(out, store->take_kept_copy() ? ", kept" : ", kept nothing");
    send(out, read_bytes(file()) == original && names_in(dir_).size() == 1 ? ", original stays"
                                                                           : ", file changed");
    // With the obstacle gone, the next save keeps the copy first.
    limit.rlim_cur = RLIM_INFINITY;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Once the limit is lifted, the next save copies the file first, then replaces it.
    send(out, store->save().ok() && store->take_kept_copy() ? ", then kept" : ", then failed");
  });
  EXPECT_EQ(result, os_error(EFBIG) + ", kept nothing, original stays, then kept");
  EXPECT_EQ(read_bytes(file().string() + ".bak"), original);
  EXPECT_EQ(read_bytes(file()), "{\n  \"k\": 1\n}");
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"store.json", "store.json.bak"}));
}

TEST_F(StoreTest, AWriteThatFailsHalfWayLeavesTheOldFileAndNoTemporaryFile) {
  const std::string old_bytes = R"({"servers": [], "current": null})";
  fs::create_directories(dir_);
  write_bytes(file(), old_bytes);
  StoreService service(StoreService::Directory{dir_});
  auto store = open_store(service);
  // A 256 KiB value makes the new file far larger than the 4096-byte limit in the child.
  store->set("big", std::string(256 * 1024, 'x'));

  const std::string result = in_child([&store](int out) {
    // Past the limit write() stops short, then fails with EFBIG.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto saved = store->save();
    send(out, saved.ok() ? "saved" : saved.error());
  });
  EXPECT_EQ(result, os_error(EFBIG));
  EXPECT_EQ(read_bytes(file()), old_bytes);
  // Besides the old file nothing is left, so the partly written temporary file was removed.
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"store.json"});
}

TEST_F(StoreTest, ACrashJustBeforeTheRenameLeavesTheOldFile) {
  const std::string old_bytes = R"({"servers": [["https://a.example", "A"]]})";
  const std::string new_bytes(100000, 'n');
  fs::create_directories(dir_);
  write_bytes(file(), old_bytes);

  // The callback runs just before the rename and ends the child with status 0; if it never ran,
  // _exit(1) fails the exit check in in_child.
  in_child([&](int) {
    (void)write_file_atomically(file(), new_bytes, [] { ::_exit(0); });
    ::_exit(1);
  });
  EXPECT_EQ(read_bytes(file()), old_bytes);
  // The crash came after the new bytes were complete: they wait in a
  // temporary file beside the old one.
  const auto names = names_in(dir_);
  ASSERT_EQ(names.size(), 2u);
  // The temporary file's name is not fixed, so it is taken as whichever entry is not the store
  // file.
  const std::string& temp = names[0] == "store.json" ? names[1] : names[0];
  EXPECT_EQ(read_bytes(dir_ / temp), new_bytes);
}

TEST_F(StoreTest, WriteFileAtomicallyReplacesTheWholeFile) {
  fs::create_directories(dir_);
  write_bytes(file(), std::string(5000, 'o'));
  // Replacing a 5000-byte file with a shorter one leaves no trace of the old tail, and empty
  // content is allowed.
  ASSERT_TRUE(write_file_atomically(file(), "short").ok());
  EXPECT_EQ(read_bytes(file()), "short");
  ASSERT_TRUE(write_file_atomically(file(), "").ok());
  EXPECT_EQ(read_bytes(file()), "");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"store.json"});

  // Missing parent directories are not created: the write fails with ENOENT.
  auto missing = write_file_atomically(dir_ / "no" / "such" / "f", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), os_error(ENOENT));
}

}  // namespace
}  // namespace varnel::platform
