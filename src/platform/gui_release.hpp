#pragma once

#include <glib.h>

#include <memory>
#include <thread>

namespace varnel::platform {

// Destroys native parts on the GUI thread: at once when called there, else
// from an idle callback of the GUI loop.
template <class T>
void release_on_gui(std::unique_ptr<T> parts, std::thread::id gui_thread) {
  if (!parts || std::this_thread::get_id() == gui_thread) {
    return;
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        delete static_cast<T*>(data);
        return G_SOURCE_REMOVE;
      },
      parts.release(), nullptr);
}

}  // namespace varnel::platform
