#include "desktop/commands.hpp"

namespace varnel::desktop {

bool command_handler(platform::Invocation&) {
  return false;
}

}  // namespace varnel::desktop
