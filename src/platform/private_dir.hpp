#pragma once

#include <filesystem>

#include "util/result.hpp"

namespace varnel::platform {

// Creates `dir` with mode 0700 (missing parents too), or narrows an existing
// one that this account owns to its owner: the data and cache directories
// hold the session cookies, which no other account may read. A directory of
// another account is left as it is. The message of a failure is the
// system's error text.
Result<void> make_private_dir(const std::filesystem::path& dir);

}  // namespace varnel::platform
