#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel::instance {

// The string value of the first "toolbarBuild" key in a page, found by a
// plain text search; none when it is not followed by a colon and a non-empty
// quoted value.
std::optional<std::string> parse_client_build(std::string_view page);

// Reads the client build from "{origin}/". Blocks the calling thread.
std::optional<std::string> fetch_client_build(std::string_view origin);

}  // namespace varnel::instance
