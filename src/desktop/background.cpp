#include "desktop/background.hpp"

namespace varnel::desktop {

// The checks come with the server commands; until then pages keep the build
// they were loaded with.
void check_client_build(const platform::App&, const std::string&) {}

void spawn_background_checks(const platform::App&) {}

}  // namespace varnel::desktop
