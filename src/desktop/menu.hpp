#pragma once

#include "platform/app.hpp"

namespace varnel::desktop {

// The menu-event listener (GUI thread). No menu exists yet: events are ignored.
void on_menu_event(const platform::App& app, const platform::MenuEvent& event);

}  // namespace varnel::desktop
