#include "desktop/menu.hpp"

namespace varnel::desktop {

void on_menu_event(const platform::App&, const platform::MenuEvent&) {}

}  // namespace varnel::desktop
