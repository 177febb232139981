#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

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

}  // namespace varnel::platform
