/*
 * Hands a URL to GIO's default handler asynchronously, and reports the outcome through the
 * caller's callback once GIO finishes.
 */
#include "platform/opener.hpp"

#include <gio/gio.h>

#include <memory>
#include <utility>

#include "platform/gobject.hpp"

namespace varnel::platform {

void SystemOpener::open_url(std::string url, Done done) {
  // The callback moves to the heap and GIO holds it as user data. The completion lambda takes it
  // back into a unique_ptr, so it is freed after it runs, on success or failure.
  auto pending = std::make_unique<Done>(std::move(done));
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          (*done)(Result<void>());
        } else {
          (*done)(fail(take_message(error)));
        }
      },
      pending.release());
}

}  // namespace varnel::platform
