#pragma once

#include <string>
#include <string_view>

#include "desktop/server_commands.hpp"
#include "platform/app.hpp"

namespace varnel::desktop {

// The handler of page commands (GUI thread): the two list queries answer at
// once, the other six run as tasks; any other name is not handled.
bool command_handler(platform::Invocation& invocation);

// GUI thread.
Reply list_servers(const platform::App& app);
Reply server_count(const platform::App& app);

inline constexpr std::string_view kSwitcherCommand = "show_server_switcher";

// Copies the list, builds the switcher and pops it up in window "main" at a
// logical position, if the page labelled `page` that asked for it is still
// on screen by then. Runs on the async run time.
Reply show_server_switcher(const platform::App& app, const std::string& page, double x, double y);

}  // namespace varnel::desktop
