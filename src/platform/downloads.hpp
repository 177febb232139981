#pragma once

// Where downloads go and under which name. Every download gets a file of its
// own: a name that is taken is never reused, so no file of the user's is
// replaced, and two downloads of one name at once get two files.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace varnel::platform {

// The download directory that `user_dirs` (the text of the desktop's
// user-dirs.dirs, if there is one) names, unless it names the home directory
// itself; else Downloads in the home directory.
std::filesystem::path download_dir_in(const std::optional<std::string>& user_dirs,
                                      const std::filesystem::path& home);

// The user's download directory, from the environment and the desktop's
// settings; none without an absolute home directory.
std::optional<std::filesystem::path> download_dir();

// The name a page suggests, as a plain file name: no directory parts, no
// leading dots or spaces, no control characters, short enough to number;
// "download" when nothing is left.
std::string plain_file_name(std::string_view suggested);

// "name (n).ext" for n > 0; the name itself for 0.
std::string numbered_name(std::string_view name, int n);

// A file made for one download, empty until the engine writes into it.
struct ReservedFile {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
};

// Creates `dir` if need be and in it, exclusively, the first free name of
// plain_file_name(suggested), numbered_name(…, 1), (…, 2)… A name also
// counts as taken while the name with any of `companions` appended (the
// files a writer keeps beside it) is. The message of a failure is the
// system's error text.
Result<ReservedFile> reserve_file(const std::filesystem::path& dir, std::string_view suggested,
                                  std::span<const std::string_view> companions = {});

// Removes the reserved file if it is still the one made, not one that took
// its name since.
void remove_reserved(const ReservedFile& file);

}  // namespace varnel::platform
