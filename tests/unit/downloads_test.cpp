/*
 * Tests the helpers for saving downloads. plain_file_name turns a name suggested by a page into
 * one plain component, numbered_name adds a counter to a taken name, and download_dir_in picks the
 * directory from the desktop's user-dirs text. reserve_file claims a new file under a free name
 * and remove_reserved deletes it again. The name tests run tables of cases, and the file tests
 * work in a temporary root from TempDirTest.
 */
#include "platform/downloads.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "temp_files.hpp"

namespace varnel::platform {
namespace {

namespace fs = std::filesystem;
using testing_support::names_in;
using testing_support::read_bytes;
using testing_support::write_bytes;
using DownloadFileTest = testing_support::TempDirTest;

// Only the last component counts, after either slash or backslash. Leading dots and spaces are
// dropped, and so are control characters, C1 controls from U+0085 to U+009F among them. Non-ASCII
// letters stay. An empty result becomes "download". For example, "../../.bashrc" keeps ".bashrc",
// and losing its leading dot gives "bashrc". In "\n.ssh" the newline goes first, which leaves the
// dot leading.
TEST(DownloadNameTest, APageSuggestsOnlyAPlainNameInTheDirectory) {
  struct Case {
    std::string suggested;
    std::string name;
  };
  const Case cases[] = {
      {"notes.txt", "notes.txt"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"dir\\sub\\report.pdf", "report.pdf"},
      {"dir/", "download"},
      {".hidden", "hidden"},
      {"..", "download"},
      {". .profile", "profile"},
      {"", "download"},
      {"  ", "download"},
      {"a\x01"
       "b\nc\x7f.txt",
       "abc.txt"},
      {"\n.ssh", "ssh"},
      {"a\u0085b\u009f.txt", "ab.txt"},
      {"r\u00e9sum\u00e9 \u2014 2024.pdf", "r\u00e9sum\u00e9 \u2014 2024.pdf"},
  };
  for (const Case& c : cases) {
    // The quoted input labels a failing case, so empty and white-space inputs can be told apart.
    EXPECT_EQ(plain_file_name(c.suggested), c.name) << '"' << c.suggested << '"';
  }
}

// The name is 1 + 400 + 4 = 405 bytes, well over 255, so plain_file_name has to shorten it.
TEST(DownloadNameTest, ALongNameIsCutToWholeCharactersAndKeepsItsExtension) {
  // One byte first, so that an even cut would halve a character.
  std::string stem = "a";
  for (int i = 0; i < 200; ++i) {
    stem += "\u00e9";  // two bytes each
  }
  const std::string name = plain_file_name(stem + ".pdf");
  // Even with the counter 9999 added, the name stays within 255 bytes, so the cut leaves room for
  // a number.
  EXPECT_LE(numbered_name(name, 9999).size(), 255u);
  EXPECT_TRUE(name.ends_with("\u00e9.pdf")) << name;
  // Take away 5 bytes, the "a" and ".pdf", and the rest must be whole two-byte "é" characters.
  EXPECT_EQ((name.size() - 5) % 2, 0u) << "a character cut in half";
}

// The counter goes before the last dot, but ".tar.gz" is kept whole. A name with no dot gets it at
// the end, a trailing dot keeps it before that dot, and n = 0 leaves the name as it is.
TEST(DownloadNameTest, ANumberGoesBeforeTheExtension) {
  struct Case {
    std::string name;
    int n;
    std::string numbered;
  };
  const Case cases[] = {
      {"notes.txt", 0, "notes.txt"},       {"notes.txt", 1, "notes (1).txt"},
      {"notes.txt", 12, "notes (12).txt"}, {"README", 1, "README (1)"},
      {"a.b.c", 2, "a.b (2).c"},           {"backup.tar.gz", 1, "backup (1).tar.gz"},
      {"notes.", 1, "notes (1)."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(numbered_name(c.name, c.n), c.numbered) << c.name << " " << c.n;
  }
}

// $HOME is expanded only as a whole word followed by "/" or by nothing, so "$HOMEWORK" is refused.
// Blank lines and comment lines are skipped, spaces around the key and "=" are allowed, the last
// assignment wins, and escaped quotes are unescaped. A missing file, empty text, or a value that
// comes to the home itself falls back to home/Downloads. So do a relative path and an unquoted
// value.
TEST(DownloadDirTest, TheDesktopsDownloadDirectoryUnlessItIsTheHomeItself) {
  const fs::path home = "/home/user";
  struct Case {
    std::optional<std::string> user_dirs;
    fs::path dir;
  };
  const Case cases[] = {
      {std::nullopt, "/home/user/Downloads"},
      {"", "/home/user/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/T\u00e9l\u00e9chargements\"\n",
       "/home/user/T\u00e9l\u00e9chargements"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR = \"/data/dl\"\n",
       "/data/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "/home/user/b"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/with \\\"quote\\\"\"\n", "/home/user/with \"quote\""},
      // Disabled, or not a place the format allows.
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/user/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/home/user/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"/home/user/.\"\n", "/home/user/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"downloads\"\n", "/home/user/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOMEWORK/dl\"\n", "/home/user/Downloads"},
      {"XDG_DOWNLOAD_DIR=$HOME/dl\n", "/home/user/Downloads"},
  };
  for (const Case& c : cases) {
    // value_or labels the case where there is no user-dirs text at all.
    EXPECT_EQ(download_dir_in(c.user_dirs, home), c.dir) << c.user_dirs.value_or("(none)");
  }
}

// A name counts as taken if a file, a dangling link or one of its companions already holds it.
// Here "notes.txt", "(1)" and "(2)" are taken, so the first reservation gets "(3)". That file now
// exists, so the second gets "(4)".
TEST_F(DownloadFileTest, ATakenNameIsNeverReusedAndTheDirectoryIsMade) {
  const fs::path dir = root_ / "Downloads";
  fs::create_directories(dir);
  write_bytes(dir / "notes.txt", "the user's own");
  // A link is a taken name too, even one that leads nowhere.
  fs::create_symlink(root_ / "elsewhere.txt", dir / "notes (1).txt");
  // So is a name whose companion is taken.
  write_bytes(dir / "notes (2).txt.part", "another's part");
  // Each companion is a suffix added to the candidate name, for example "notes (2).txt" + ".part".
  const std::string_view companions[] = {".part"};
  std::vector<fs::path> made;
  for (int i = 0; i < 2; ++i) {
    Result<ReservedFile> file = reserve_file(dir, "notes.txt", companions);
    ASSERT_TRUE(file.ok()) << file.error();
    made.push_back(file->path);
  }
  EXPECT_EQ(made, (std::vector<fs::path>{dir / "notes (3).txt", dir / "notes (4).txt"}));
  EXPECT_EQ(read_bytes(dir / "notes.txt"), "the user's own");
  EXPECT_EQ(names_in(dir),
            (std::vector<std::string>{"notes (1).txt", "notes (2).txt.part", "notes (3).txt",
                                      "notes (4).txt", "notes.txt"}));
  // The dangling link was only looked at, never written through, so its target was never created.
  EXPECT_FALSE(fs::exists(root_ / "elsewhere.txt"));

  // Missing parent directories are created, and the free name is used without a number.
  Result<ReservedFile> fresh = reserve_file(root_ / "new" / "dir", "notes.txt");
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(fresh->path, root_ / "new" / "dir" / "notes.txt");
}

// Eight threads reserve the same name at the same moment. Each must get its own path, and the
// directory must then hold exactly eight entries, with nothing left over.
TEST_F(DownloadFileTest, DownloadsOfOneNameAtOnceGetAFileEach) {
  constexpr int kDownloads = 8;
  std::vector<std::optional<fs::path>> made(kDownloads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kDownloads; ++i) {
    threads.emplace_back([&, i] {
      if (Result<ReservedFile> file = reserve_file(root_, "same.bin"); file.ok()) {
        // Each thread writes only its own element of made, so the threads need no lock.
        made[static_cast<std::size_t>(i)] = file->path;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::set<fs::path> distinct;
  for (const std::optional<fs::path>& path : made) {
    // A thread whose reservation failed leaves its element empty, and this check catches that.
    ASSERT_TRUE(path.has_value());
    distinct.insert(*path);
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kDownloads));
  EXPECT_EQ(names_in(root_).size(), static_cast<std::size_t>(kDownloads));
}

// remove_reserved tells the file it created apart from a different file later renamed onto the
// same path. It leaves the other file alone, but removes its own file even after data was written
// to it.
TEST_F(DownloadFileTest, OnlyTheReservedFileItselfIsRemoved) {
  Result<ReservedFile> file = reserve_file(root_, "a.txt");
  ASSERT_TRUE(file.ok()) << file.error();
  // Another file took the name since: it stays.
  write_bytes(root_ / "other", "someone else's");
  fs::rename(root_ / "other", file->path);
  remove_reserved(*file);
  EXPECT_EQ(read_bytes(root_ / "a.txt"), "someone else's");

  Result<ReservedFile> own = reserve_file(root_, "b.txt");
  ASSERT_TRUE(own.ok()) << own.error();
  write_bytes(own->path, "partial");
  remove_reserved(*own);
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"a.txt"});
}

}  // namespace
}  // namespace varnel::platform
