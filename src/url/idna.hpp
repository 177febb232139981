#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel::url::detail {

// UTS #46 ToASCII as URL host parsing needs it (non-strict: no hyphen, STD3 or
// DNS-length checks). `domain` must be valid UTF-8. Nothing on failure or an empty result.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace varnel::url::detail
