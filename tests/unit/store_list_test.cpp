/*
 * Tests the server-list layer over the store: load_list reads a ServerList from the application's
 * store file, save_list and update_list write it back, and AppState holds the running copy. Each
 * test builds an App over a temporary data directory with app_with or run_app, registers AppState
 * through started() where it needs a running list, then checks the list returned, the exact bytes
 * on disk and what was printed to standard error. A second App over the same directory stands for
 * the next run, so loading there shows what a save really wrote. Unreadable files are expected to
 * load as an empty list and to be kept beside the store at the first save, with one stderr line
 * naming the copy.
 */
#include "desktop/store_list.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/identity.hpp"
#include "platform/app.hpp"
#include "temp_files.hpp"

namespace varnel::desktop {
namespace {

using testing_support::read_bytes;
using testing_support::TempDirTest;
using testing_support::write_bytes;

namespace fs = std::filesystem;
using nlohmann::json;
using platform::App;
using platform::StoreService;
using servers::AppState;
using servers::Server;
using servers::ServerList;

// Two distinct origins; current is compared against these exact strings, so a change of case or a
// trailing slash no longer matches.
const std::string kA = "https://a.example";
const std::string kB = "https://b.example";

class StoreListTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Nothing creates this directory in SetUp, so its absence stands for a first start; given_file
    // creates it only when a test needs a file there.
    dir_ = root_ / "share" / kAppIdentifier;
  }

  fs::path file() const { return dir_ / kStoreName; }
  // The first name a kept copy takes: the store file's name with ".bak" appended; later copies
  // take numbered names after it.
  fs::path backup() const { return file().string() + ".bak"; }

  // A data directory holding `bytes` as the store file.
  void given_file(std::string_view bytes) {
    // Needed in the loops, where remove_all has just deleted the whole directory between cases.
    fs::create_directories(dir_);
    write_bytes(file(), bytes);
  }

  // An application whose store service keeps its files in `dir` (none: no
  // data directory), as one run of the program sees it.
  static App app_with(std::optional<fs::path> dir) {
    App app = platform::Builder().build_headless(platform::Context{});
    // A Directory holding nullopt gives a service with no data directory, whose open fails with
    // "unknown path".
    app.manage(std::make_shared<StoreService>(StoreService::Directory{std::move(dir)}));
    return app;
  }
  // Each call builds a fresh App and service, so a second call reads the file again from disk as a
  // new run would.
  App run_app() const { return app_with(dir_); }

  // Registers AppState with the list the store holds, as setup does.
  static App started(App app) {
    // The running list starts as whatever load_list returns, so an unreadable file starts the
    // application with an empty list.
    app.manage(std::make_shared<AppState>(load_list(app)));
    return app;
  }

  // A snapshot taken at call time, so later updates do not change a list already returned.
  static ServerList running_list(const App& app) { return app.state<AppState>()->snapshot(); }

  // Saves `list` and returns what the save wrote to standard error.
  std::string save_reporting(const App& app, const ServerList& list) {
    // Capture must start before save_list, since the line about a kept copy is printed during the
    // save, not during the load.
    testing::internal::CaptureStderr();
    const auto saved = save_list(app, list);
    const std::string report = testing::internal::GetCapturedStderr();
    // EXPECT rather than ASSERT, so the report is still returned for the caller's own checks.
    EXPECT_TRUE(saved.ok()) << saved.error();
    return report;
  }

  fs::path dir_;
};

TEST_F(StoreListTest, FirstStartWithoutAFileThenAnAddReachesTheFile) {
  const App app = started(run_app());
  EXPECT_EQ(running_list(app), ServerList{});

  auto added = update_list(app, add_change(kA, "Alpha"));
  ASSERT_TRUE(added.ok()) << added.error();
  // Adding to an empty list makes the new server current, and it has no last_url yet.
  const ServerList expected{{Server{kA, "Alpha", std::nullopt}}, kA};
  EXPECT_EQ(*added, expected);
  EXPECT_EQ(running_list(app), expected);
  // The file is pretty-printed with two-space indent and sorted keys, and ends without a newline.
  EXPECT_EQ(read_bytes(file()),
            "{\n"
            "  \"current\": \"https://a.example\",\n"
            "  \"servers\": [\n"
            "    {\n"
            "      \"origin\": \"https://a.example\",\n"
            "      \"title\": \"Alpha\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST_F(StoreListTest, SavesNoCurrentAsNullAndOmitsAnAbsentLastUrl) {
  const App app = run_app();
  // Servers are saved in the list's order (B before A) while keys inside each object are sorted;
  // an empty title is written, an absent last_url is left out.
  const ServerList list{{Server{kB, "B", kB + "/p"}, Server{kA, "", std::nullopt}}, std::nullopt};
  ASSERT_TRUE(save_list(app, list).ok());
  EXPECT_EQ(read_bytes(file()),
            "{\n"
            "  \"current\": null,\n"
            "  \"servers\": [\n"
            "    {\n"
            "      \"last_url\": \"https://b.example/p\",\n"
            "      \"origin\": \"https://b.example\",\n"
            "      \"title\": \"B\"\n"
            "    },\n"
            "    {\n"
            "      \"origin\": \"https://a.example\",\n"
            "      \"title\": \"\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // A fresh App reads from disk, so equality proves the round trip, including a null current and
  // an absent last_url.
  const App next_run = run_app();
  EXPECT_EQ(load_list(next_run), list);
}

TEST_F(StoreListTest, CurrentCountsOnlyAsAListedOriginString) {
  const std::string servers = R"("servers": [{"origin": "https://a.example", "title": "A"}])";
  // Each pair is the raw JSON text of "current" and the current expected after loading; only a
  // string equal byte for byte to a listed origin counts, so an unlisted origin, different case, a
  // trailing slash, null, a number or an array all give none.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"("https://a.example")", kA},
      {R"("https://c.example")", std::nullopt},
      {R"("https://A.example")", std::nullopt},
      {R"("https://a.example/")", std::nullopt},
      {"null", std::nullopt},
      {"5", std::nullopt},
      {R"(["https://a.example"])", std::nullopt},
  };
  for (const auto& [current, expected] : cases) {
    // Resets the directory so a backup left by one case cannot pass or spoil the checks of the
    // next.
    fs::remove_all(dir_);
    given_file("{" + servers + R"(, "current": )" + current + "}");
    const App app = run_app();
    const ServerList list = load_list(app);
    EXPECT_EQ(list.servers.size(), 1u);
    EXPECT_EQ(list.current, expected) << current;
    // A current that does not count is not damage: the save prints nothing and keeps no copy.
    EXPECT_EQ(save_reporting(app, list), "");
    EXPECT_FALSE(fs::exists(backup()));
  }
}

TEST_F(StoreListTest, AnUnreadableServersValueEmptiesTheListAndIsKept) {
  // Each value cannot be read as a list of entries with string origin and title; the first shows
  // that one bad entry empties the whole list rather than keeping the two good ones.
  const std::string bad_servers[] = {
      // One of three lacks its title.
      R"([{"origin": "https://a.example", "title": "A"},
          {"origin": "https://b.example"},
          {"origin": "https://c.example", "title": "C"}])",
      R"([{"origin": "https://a.example", "title": 7}])",
      R"({"origin": "https://a.example", "title": "A"})",
      "null",
      R"("https://a.example")",
  };
  for (const std::string& servers : bad_servers) {
    fs::remove_all(dir_);
    // The foreign "ui" key must survive the save even though the servers value was thrown away.
    const std::string original =
        R"({"servers": )" + servers + R"(, "current": "https://a.example", "ui": {"zoom": 2}})";
    given_file(original);
    const App app = started(run_app());
    EXPECT_EQ(running_list(app), ServerList{}) << servers;

    // The line appears during update_list, at the first save, and not while loading.
    testing::internal::CaptureStderr();
    auto added = update_list(app, add_change(kB, "B"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cannot read the server list: the servers cannot be read; kept a copy as " +
                  backup().string() + "\n");
    ASSERT_TRUE(added.ok()) << added.error();
    EXPECT_EQ(read_bytes(backup()), original);
    // Compared as parsed JSON so key order does not matter; the old current is gone because the
    // list loaded empty and the add made kB current.
    EXPECT_EQ(json::parse(read_bytes(file())),
              json::parse(R"({"current": "https://b.example", "ui": {"zoom": 2},
                              "servers": [{"origin": "https://b.example", "title": "B"}]})"));

    // Later saves write no second copy and no second line.
    EXPECT_EQ(save_reporting(app, running_list(app)), "");
    // The copy taken at the first save is still the original bytes after the second save.
    EXPECT_EQ(read_bytes(backup()), original);
  }
}

TEST_F(StoreListTest, AFileThatIsNotOneObjectGivesAnEmptyListAndIsKeptAtTheFirstSave) {
  // Deep enough that writing it back would overflow the stack.
  const std::string deep =
      R"({"window": )" + std::string(1 << 20, '[') + std::string(1 << 20, ']') + "}";
  // Files that are not one JSON object: empty, arrays, truncated text, trailing text after an
  // object, non-text bytes and very deep nesting; each loads as an empty list.
  const std::string files[] = {
      "",
      "[]",
      R"([{"origin": "https://a.example", "title": "A"}])",
      R"({"servers": [{"origin": "https://a.example", "title": "A"}], "current": "https://a.ex)",
      R"({"servers": [], "current": null} trailing)",
      std::string("\0\x01\x02\xFF\xFE binary\n\x89PNG", 16),
      deep,
  };
  for (const std::string& original : files) {
    fs::remove_all(dir_);
    given_file(original);
    const App app = run_app();
    const ServerList list = load_list(app);
    EXPECT_EQ(list, ServerList{});

    const std::string report = save_reporting(app, list);
    const std::string prefix = "cannot read the server list: ";
    const std::string suffix = "; kept a copy as " + backup().string() + "\n";
    // The cause between prefix and suffix differs per case, so only its presence is checked.
    EXPECT_TRUE(report.starts_with(prefix) && report.ends_with(suffix) &&
                report.size() > prefix.size() + suffix.size())
        << report;
    // Exactly one newline, so the report is a single line.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1);
    EXPECT_EQ(read_bytes(backup()), original);
    // Unlike an unreadable servers value, nothing of such a file survives: the rewrite holds only
    // current and servers.
    EXPECT_EQ(read_bytes(file()), "{\n  \"current\": null,\n  \"servers\": []\n}");
  }
}

TEST_F(StoreListTest, ForeignTopLevelKeysSurviveEverySave) {
  // Foreign keys with nested values; after an add and a remove they are saved with keys sorted at
  // every level ("a" before "b") and their values intact.
  given_file(R"({"zeta": [1, {"b": null, "a": "x"}], "servers": [], "alpha": {}})");
  const App app = started(run_app());
  ASSERT_TRUE(update_list(app, add_change(kA, "A")).ok());
  ASSERT_TRUE(update_list(app, remove_change(kA)).ok());
  EXPECT_EQ(read_bytes(file()),
            "{\n"
            "  \"alpha\": {},\n"
            "  \"current\": null,\n"
            "  \"servers\": [],\n"
            "  \"zeta\": [\n"
            "    1,\n"
            "    {\n"
            "      \"a\": \"x\",\n"
            "      \"b\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  // The file itself was readable, so no copy is kept.
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(StoreListTest, AMissingServersKeyIsAnEmptyListNotADamagedFile) {
  // No servers key loads as an empty list, and the current pointing at no listed origin is
  // dropped; neither counts as damage.
  given_file(R"({"current": "https://a.example", "other": 1})");
  const App app = run_app();
  const ServerList list = load_list(app);
  EXPECT_EQ(list, ServerList{});
  EXPECT_EQ(save_reporting(app, list), "");
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(StoreListTest, ARepeatedKeyCountsByItsLastOccurrence) {
  // The last "servers" and last "current" win; inside an entry the last origin and the last
  // last_url win, so null leaves last_url absent. A two-element array is read as origin and title,
  // and duplicate origins stay as separate entries in order.
  given_file(R"({
    "servers": [{"origin": "https://old.example", "title": "Old"}],
    "current": "https://old.example",
    "servers": [{"origin": "https://x.example", "title": "X", "origin": "https://a.example",
                 "last_url": "https://a.example/1", "last_url": null},
                ["https://b.example", "B"],
                {"origin": "https://a.example", "title": "A again"}],
    "current": "https://a.example"
  })");
  const App app = run_app();
  EXPECT_EQ(load_list(app),
            (ServerList{{Server{kA, "X", std::nullopt}, Server{kB, "B", std::nullopt},
                         Server{kA, "A again", std::nullopt}},
                        kA}));
}

TEST_F(StoreListTest, ALargeFileLoadsAndSaves) {
  // 2000 servers and a 4 MiB foreign string: neither the count nor the file size may stop the
  // load, and the blob must survive the save at full length.
  json servers = json::array();
  for (int i = 0; i < 2000; ++i) {
    servers.push_back({{"origin", "https://s" + std::to_string(i) + ".example"}, {"title", "T"}});
  }
  given_file(json{{"servers", servers},
                  {"current", "https://s1999.example"},
                  {"blob", std::string(4 << 20, 'b')}}
                 .dump());
  const App app = run_app();
  const ServerList list = load_list(app);
  EXPECT_EQ(list.servers.size(), 2000u);
  EXPECT_EQ(list.current, "https://s1999.example");
  EXPECT_EQ(save_reporting(app, list), "");
  EXPECT_EQ(json::parse(read_bytes(file()))["blob"].get<std::string>().size(), 4u << 20);
}

TEST_F(StoreListTest, WithoutADataDirectoryLoadingIsEmptyAndSavingFails) {
  // Without a data directory the load is empty and the save fails with "unknown path", yet the
  // running list keeps the change.
  const App app = started(app_with(std::nullopt));
  EXPECT_EQ(running_list(app), ServerList{});
  auto added = update_list(app, add_change(kA, "A"));
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error(), "unknown path");
  EXPECT_EQ(running_list(app), (ServerList{{Server{kA, "A", std::nullopt}}, kA}));
}

TEST_F(StoreListTest, AFailedSaveKeepsTheChangeForTheNextSave) {
  // A regular file where the data directory's parent should be.
  write_bytes(root_ / "share", "in the way");
  // With "share" a regular file, creating the data directory fails with ENOTDIR, whose strerror
  // text is the error returned.
  const App app = started(run_app());

  auto added = update_list(app, add_change(kA, "A"));
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error(), "Not a directory");
  // The running list holds the change although its save failed.
  EXPECT_EQ(running_list(app), (ServerList{{Server{kA, "A", std::nullopt}}, kA}));
  // reply_json is compact, with servers before current, unlike the sorted, indented file layout.
  EXPECT_EQ(
      reply_json(running_list(app)),
      R"({"servers":[{"origin":"https://a.example","title":"A"}],"current":"https://a.example"})");

  // With the obstacle gone, the next update saves the whole running list, A from the failed save
  // included.
  fs::remove(root_ / "share");
  ASSERT_TRUE(update_list(app, add_change(kB, "B")).ok());
  const App next_run = run_app();
  EXPECT_EQ(load_list(next_run),
            (ServerList{{Server{kA, "A", std::nullopt}, Server{kB, "B", std::nullopt}}, kB}));
}

TEST_F(StoreListTest, AFailedCopyOfAnUnreadableFileFailsTheSaveAndKeepsTheFile) {
  // A servers value of 1 is unreadable, so the first save must copy the file aside; the padding
  // makes the file larger than the 4096-byte limit set in the child.
  const std::string original = R"({"servers": 1, "pad": ")" + std::string(8192, 'x') + "\"}";
  given_file(original);
  const App app = started(run_app());

  // In a child that may write no file as large as the copy.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Forked so the file-size limit and the ignored SIGXFSZ do not touch the test process; the child
  // works on its own copy of app.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, writing past 4096 bytes fails with EFBIG instead of ending the
    // process.
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    testing::internal::CaptureStderr();
    auto added = update_list(app, add_change(kA, "A"));
    const std::string said = testing::internal::GetCapturedStderr();
    // Sent as "error|stderr"; the expected text is strerror(EFBIG) followed by nothing, since no
    // copy was kept and so no line was printed.
    const std::string result = (added.ok() ? "saved" : added.error()) + "|" + said;
    (void)!::write(pipe_fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string result;
  char buffer[256];
  // Reads until end of file, which comes when the child exits and its write end closes.
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    result.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(result, std::string(std::strerror(EFBIG)) + "|");
  EXPECT_EQ(read_bytes(file()), original);
  // Only the store file remains: no partial copy and no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// An earlier copy is never replaced; the line names the one made.
TEST_F(StoreListTest, ASecondUnusableFileIsKeptBesideTheFirstCopy) {
  // With ".bak" already taken, the copy goes to ".bak.1" and the earlier file is left as it was.
  given_file(R"({"servers": 1})");
  write_bytes(backup(), "the first copy");
  const App app = run_app();
  const std::string next = file().string() + ".bak.1";
  EXPECT_EQ(
      save_reporting(app, load_list(app)),
      "cannot read the server list: the servers cannot be read; kept a copy as " + next + "\n");
  EXPECT_EQ(read_bytes(backup()), "the first copy");
  EXPECT_EQ(read_bytes(next), R"({"servers": 1})");
}

TEST_F(StoreListTest, RemoveReturnsTheSavedList) {
  const App app = run_app();
  // AppState is set directly with two servers and kA current, without any file on disk.
  app.manage(std::make_shared<AppState>(
      ServerList{{Server{kA, "A", std::nullopt}, Server{kB, "B", kB + "/x"}}, kA}));
  auto removed = update_list(app, remove_change(kA));
  ASSERT_TRUE(removed.ok());
  // Removing the current server makes the remaining kB current, and the same list is what the next
  // run loads.
  const ServerList expected{{Server{kB, "B", kB + "/x"}}, kB};
  EXPECT_EQ(*removed, expected);
  const App next_run = run_app();
  EXPECT_EQ(load_list(next_run), expected);
}

}  // namespace
}  // namespace varnel::desktop
