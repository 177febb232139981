#pragma once

#include <string_view>

namespace varnel::platform {

// Ends the program over a broken invariant: writes the message as one line
// to standard error and aborts.
[[noreturn]] void stop(std::string_view message);

}  // namespace varnel::platform
