#pragma once

#include <string>

#include "platform/app.hpp"

namespace varnel::desktop {

// Looks up the client build of a loaded page's server and records it,
// reloading the page when it changed while hidden. Runs on the async run time.
void check_client_build(const platform::App& app, const std::string& origin);

// The background loop that closes idle pages and checks builds, for the life
// of the program. It does not return: setup runs it as a detached task.
void spawn_background_checks(const platform::App& app);

}  // namespace varnel::desktop
