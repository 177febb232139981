#pragma once

#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace varnel::platform {

// What make_private_dir found of a directory that is there.
struct PrivateDir {
  // Another account owns it: it was left as it is, and that account can
  // remove or replace what is kept in it.
  bool foreign = false;
  // Why it could not be narrowed to its owner (a vfat volume refuses to drop
  // bits), the system's error text; empty when it was.
  std::string not_narrowed;
};

// Creates `dir` with mode 0700 (missing parents too), or narrows an existing
// one that this account owns to its owner: the data and cache directories
// hold the session cookies, which no other account may read. The check and
// the change go through one handle, so a link swapped in at `dir` meanwhile
// leads neither to another file. Fails only when the directory cannot be
// made, with the system's error text.
Result<PrivateDir> make_private_dir(const std::filesystem::path& dir);

}  // namespace varnel::platform
