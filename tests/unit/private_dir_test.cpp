#include "platform/private_dir.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "temp_files.hpp"

namespace varnel::platform {
namespace {

namespace fs = std::filesystem;
using PrivateDirTest = testing_support::TempDirTest;

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// The usual umask would leave a new directory open to every account.
class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST_F(PrivateDirTest, ANewDirectoryIsPrivateAndOneOfOursIsNarrowed) {
  const Umask umask(022);
  struct Case {
    std::optional<mode_t> existing;  // none: missing
    mode_t after;
  };
  const Case cases[] = {
      {std::nullopt, 0700}, {0755, 0700}, {0777, 0700},
      {0710, 0700},         {0700, 0700}, {0500, 0500},  // only the others lose their rights
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing ? std::to_string(c.existing.value()) : "missing");
    const fs::path parent = root_ / "share";
    const fs::path dir = parent / "app";
    fs::remove_all(parent);
    if (c.existing) {
      fs::create_directories(dir);
      ASSERT_EQ(::chmod(dir.c_str(), *c.existing), 0);
    }
    const Result<PrivateDir> made = make_private_dir(dir);
    ASSERT_TRUE(made.ok());
    EXPECT_FALSE(made->foreign);
    EXPECT_EQ(made->not_narrowed, "");
    EXPECT_EQ(mode_of(dir), c.after);
    if (!c.existing) {
      EXPECT_EQ(mode_of(parent), 0700u);
    }
    ::chmod(dir.c_str(), 0700);
  }
}

// Said, so that the caller can tell the user, whether reached directly or
// through a link.
TEST_F(PrivateDirTest, ADirectoryOfAnotherAccountIsLeftAsItIsAndSaidToBeSo) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can make a directory another account owns";
  }
  const fs::path dir = root_ / "theirs";
  fs::create_directories(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  fs::create_directory_symlink(dir, root_ / "link");
  for (const fs::path& path : {dir, root_ / "link"}) {
    SCOPED_TRACE(path);
    const Result<PrivateDir> made = make_private_dir(path);
    ASSERT_TRUE(made.ok());
    EXPECT_TRUE(made->foreign);
    EXPECT_EQ(mode_of(dir), 0755u);
  }
}

// An account that can write the parent swaps the directory and a link to one
// of the user's files back and forth: whenever the directory is narrowed, it
// is the directory, never the file.
TEST_F(PrivateDirTest, ALinkSwappedInAtThePathNeverLeadsTheChangeElsewhere) {
  const fs::path dir = root_ / "app";
  const fs::path link = root_ / "swap";
  const fs::path file = root_ / "users_file";
  fs::create_directory(dir);
  testing_support::write_bytes(file, "x");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  fs::create_symlink(file, link);
  // The directory keeps its handle whatever name it has at the moment.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);

  std::atomic<bool> done = false;
  std::thread swapper([&] {
    while (!done) {
      ::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    }
  });
  int narrowed = 0;
  for (int i = 0; i < 20000 && mode_of(file) == 0644; ++i) {
    ASSERT_EQ(::fchmod(dir_fd, 0755), 0);
    (void)make_private_dir(dir);
    struct stat status {};
    ASSERT_EQ(::fstat(dir_fd, &status), 0);
    narrowed += (status.st_mode & 07777) == 0700;
  }
  done = true;
  swapper.join();
  ::close(dir_fd);
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_GT(narrowed, 0);
}

TEST_F(PrivateDirTest, AFileInTheWayIsTheSystemsError) {
  testing_support::write_bytes(root_ / "file", "x");
  for (const fs::path& dir : {root_ / "file", root_ / "file" / "below"}) {
    const Result<PrivateDir> made = make_private_dir(dir);
    ASSERT_FALSE(made.ok()) << dir;
    EXPECT_EQ(made.error(), std::strerror(ENOTDIR));
  }
  EXPECT_EQ(testing_support::read_bytes(root_ / "file"), "x");
}

}  // namespace
}  // namespace varnel::platform
