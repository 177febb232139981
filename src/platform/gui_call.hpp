#pragma once

// Handing work to the GUI thread (the process's main thread, once it runs the
// event loop):
// - App::post queues a closure and does not wait; refused once the loop ended.
// - call_on_gui runs a step there and waits for its result (at once when
//   called there); the shell's operations use it from any thread.
// - with_live_native (app_core.hpp) is call_on_gui on a window's or web view's
//   native parts, refused once that object is gone.
// - desktop::on_main_thread hands the desktop's steps over from tasks of the
//   async run time; the step gets the app handle.
// - release_on_gui (gui_release.hpp) destroys native parts there from any
//   thread; release_later (app.cpp) drops a window's or view's last owner in a
//   later turn, outside its own destroy signal. Neither waits nor is refused.

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/app.hpp"
#include "util/result.hpp"

namespace varnel::platform {

// What a caller gets once the event loop has ended or is ending: a step
// posted then is refused, and one still queued is dropped unrun.
inline constexpr std::string_view kLoopEnded = "the event loop has ended";

// Runs `step` on the GUI thread and waits for its result. `post` queues a
// closure there and may refuse; its message is then the result. On the GUI
// thread itself the step runs at once: waiting there for a queued step would
// never end.
template <class T, class Post>
Result<T> call_on_gui(bool on_gui_thread, Post&& post, std::function<Result<T>()> step) {
  if (on_gui_thread) {
    return step();
  }
  auto promise = std::make_shared<std::promise<Result<T>>>();
  std::future<Result<T>> future = promise->get_future();
  // Only the closure holds the promise, so a closure dropped unrun breaks it
  // and the wait below ends.
  Result<void> posted =
      post([promise = std::move(promise), step = std::move(step)] { promise->set_value(step()); });
  if (!posted) {
    return fail(posted.error());
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fail(std::string(kLoopEnded));
  }
}

// The same through the app's own queue.
template <class T>
Result<T> call_on_gui(const App& app, std::function<Result<T>()> step) {
  return call_on_gui<T>(
      app.on_gui_thread(),
      [&app](std::function<void()> closure) { return app.post(std::move(closure)); },
      std::move(step));
}

}  // namespace varnel::platform
