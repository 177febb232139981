#pragma once

#include <string_view>

namespace varnel::desktop {

// Names the per-user data directory.
inline constexpr std::string_view kAppIdentifier = "net.varnel.desktop";

// The store that holds the server list.
inline constexpr std::string_view kStoreName = "servers.json";

}  // namespace varnel::desktop
