/*
 * Returns the X server's current timestamp for a realized widget's X11 window. Otherwise it
 * returns GDK's current-time constant, as under Wayland or in builds without X11.
 */
#include "platform/server_time.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace varnel::platform {

std::uint32_t server_time(GtkWidget* realized) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* window = gtk_widget_get_window(realized);
  if (window != nullptr && GDK_IS_X11_WINDOW(window)) {
    return gdk_x11_get_server_time(window);
  }
#else
  static_cast<void>(realized);
#endif
  return GDK_CURRENT_TIME;
}

}  // namespace varnel::platform
