#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/app.hpp"

namespace varnel::desktop {

// The pace of the background loop.
struct BackgroundTiming {
  std::chrono::steady_clock::duration period = std::chrono::seconds(60);
  // Client builds are checked on every this many passes.
  std::uint32_t build_every = 10;
  // How the loop waits between passes; tests step it by hand.
  std::function<void(std::chrono::steady_clock::duration)> sleep;
};

// Looks up the client build of a loaded page's server and records it,
// reloading the page when it changed while hidden. Runs on the async run time.
void check_client_build(const platform::App& app, const std::string& origin);

// Starts the loop that closes idle pages and checks client builds, as a task
// of its own, and returns at once. The loop lasts as long as the event loop.
void spawn_background_checks(const platform::App& app, BackgroundTiming timing = {});

}  // namespace varnel::desktop
