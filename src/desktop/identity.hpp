#pragma once

#include <string_view>

#include "config/app_config.hpp"

namespace varnel::desktop {

// Names the per-user data directory.
inline constexpr std::string_view kAppIdentifier = config::kIdentifier;

// The store that holds the server list.
inline constexpr std::string_view kStoreName = "servers.json";

}  // namespace varnel::desktop
