#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel::servers {

// Turns what the user typed into an origin ("https://host[:port]"), or none
// when it names no http or https server. Accepts any bytes.
std::optional<std::string> normalize_address(std::string_view text);

// The host of an origin: the text after its first "://" (a non-default port
// included), or the whole text when it holds none.
std::string_view host_of(std::string_view origin);

}  // namespace varnel::servers
