#pragma once

#include "util/result.hpp"

namespace varnel::platform {

// Lets the process open as many files as the system allows it: every request
// and every web process holds descriptors, and the usual soft limit of 1,024
// runs out with many servers in flight at once.
Result<void> raise_open_file_limit();

}  // namespace varnel::platform
