#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "util/result.hpp"

namespace varnel::platform {

// Replaces `file` with `bytes` as a whole: the bytes go to a temporary file in
// the same directory, which is synced and then renamed over `file`. A failure
// or a crash at any moment leaves the old file as it was; on failure the
// temporary file is removed and the message is the system's error text.
// `before_rename` runs once everything is written, just before the rename; it
// lets tests stop there.
Result<void> write_file_atomically(const std::filesystem::path& file, std::string_view bytes,
                                   const std::function<void()>& before_rename = {});

}  // namespace varnel::platform
