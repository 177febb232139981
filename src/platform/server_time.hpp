#pragma once

// Kept apart from the rest of the shell: the X headers define names such as
// ButtonPress and None as macros.

#include <cstdint>

typedef struct _GtkWidget GtkWidget;

namespace varnel::platform {

// The display server's time now, for a request that no event of ours dates;
// an older time would leave the keyboard where a later change put it. GDK's
// "current time" where the display has no such clock. GUI thread.
std::uint32_t server_time(GtkWidget* realized);

}  // namespace varnel::platform
