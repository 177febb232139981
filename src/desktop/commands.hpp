#pragma once

#include "platform/app.hpp"

namespace varnel::desktop {

// The handler of page commands (GUI thread). Knows no command yet: every
// call gets the shell's not-found rejection.
bool command_handler(platform::Invocation& invocation);

}  // namespace varnel::desktop
