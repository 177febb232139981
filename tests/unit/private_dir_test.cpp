#include "platform/private_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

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
    ASSERT_TRUE(make_private_dir(dir).ok());
    EXPECT_EQ(mode_of(dir), c.after);
    if (!c.existing) {
      EXPECT_EQ(mode_of(parent), 0700u);
    }
    ::chmod(dir.c_str(), 0700);
  }
}

TEST_F(PrivateDirTest, ADirectoryOfAnotherAccountIsLeftAsItIs) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can make a directory another account owns";
  }
  const fs::path dir = root_ / "theirs";
  fs::create_directories(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(make_private_dir(dir).ok());
  EXPECT_EQ(mode_of(dir), 0755u);
}

TEST_F(PrivateDirTest, AFileInTheWayIsTheSystemsError) {
  testing_support::write_bytes(root_ / "file", "x");
  for (const fs::path& dir : {root_ / "file", root_ / "file" / "below"}) {
    const Result<void> made = make_private_dir(dir);
    ASSERT_FALSE(made.ok()) << dir;
    EXPECT_EQ(made.error(), std::strerror(ENOTDIR));
  }
  EXPECT_EQ(testing_support::read_bytes(root_ / "file"), "x");
}

}  // namespace
}  // namespace varnel::platform
