#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel::url::detail {

// The host parser: returns the serialised host (IPv6 in brackets), or nothing on failure.
// `input` holds raw input bytes, not yet percent-decoded.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque);

}  // namespace varnel::url::detail
