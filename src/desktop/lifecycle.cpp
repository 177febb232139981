#include "desktop/lifecycle.hpp"

namespace varnel::desktop {

void remember_live_pages(const platform::App&) {}

}  // namespace varnel::desktop
