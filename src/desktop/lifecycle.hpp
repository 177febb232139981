#pragma once

#include "platform/app.hpp"

namespace varnel::desktop {

// Records the current URL of every loaded server page in the list and saves
// it once (GUI thread). No server page is loaded yet, so there is nothing to
// record.
void remember_live_pages(const platform::App& app);

}  // namespace varnel::desktop
