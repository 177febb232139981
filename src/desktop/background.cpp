#include "desktop/background.hpp"

#include <iostream>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "desktop/lifecycle.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/pages.hpp"
#include "instance/client_build.hpp"
#include "platform/runtime.hpp"
#include "platform/webview.hpp"

namespace varnel::desktop {
namespace {

// GUI thread: records the build and reloads a hidden page whose build changed.
void reload_step(const platform::App& app, const std::string& origin, const std::string& build) {
  const std::optional<std::string> label =
      app.state<Pages>()->with_state([&](PagesState& state) -> std::optional<std::string> {
        if (!state.live_pages.server_build(origin, build)) {
          return std::nullopt;
        }
        return state.live_pages.pages.at(origin).label;
      });
  if (!label) {
    return;
  }
  if (const std::shared_ptr<platform::WebView> page = app.webview(*label)) {
    if (Result<void> reloaded = page->reload(); !reloaded) {
      std::cerr << "cannot reload the page of " + origin + ": " + reloaded.error() + "\n";
    }
  }
}

std::vector<std::string> loaded_origins(const platform::App& app) {
  return app.state<Pages>()->with_state([](PagesState& state) {
    std::vector<std::string> origins;
    origins.reserve(state.live_pages.pages.size());
    for (const auto& [origin, page] : state.live_pages.pages) {
      origins.push_back(origin);
    }
    return origins;
  });
}

// Holds the application only during a pass, so that a program that has
// ended is not kept alive by a sleeping loop.
void background_loop(const platform::WeakApp& weak, const BackgroundTiming& timing) {
  std::uint32_t passes = 0;
  for (;;) {
    timing.sleep(timing.period);
    const std::optional<platform::App> app = weak.lock();
    if (!app) {
      return;
    }
    const Result<void> idle =
        on_main_thread(*app, [](const platform::App& app) { close_idle_pages(app); });
    // A failed hand-off is no reason to stop, unless the event loop is gone
    // for good: then nothing of this loop could ever run again.
    if (!idle && !app->post([] {})) {
      return;
    }
    ++passes;
    if (timing.build_every == 0 || passes % timing.build_every != 0) {
      continue;
    }
    // One request at a time; the origins are copied after the idle step, so
    // a page closed as idle is not checked.
    for (const std::string& origin : loaded_origins(*app)) {
      check_client_build(*app, origin);
    }
  }
}

}  // namespace

void check_client_build(const platform::App& app, const std::string& origin) {
  std::optional<std::string> build = instance::fetch_client_build(origin);
  if (!build) {
    return;
  }
  // A failed hand-off only means the page is not checked this time.
  (void)on_main_thread(app, [origin, build = std::move(*build)](const platform::App& app) {
    reload_step(app, origin, build);
  });
}

void spawn_background_checks(const platform::App& app, BackgroundTiming timing) {
  if (!timing.sleep) {
    timing.sleep = platform::sleep_for;
  }
  app.spawn([weak = app.weak(), timing = std::move(timing)] { background_loop(weak, timing); });
}

}  // namespace varnel::desktop
