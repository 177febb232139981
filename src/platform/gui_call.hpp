#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace varnel::platform {

// What a waiter gets when the GUI thread dropped its step unrun (the loop ended).
inline constexpr std::string_view kStepDropped = "the GUI thread dropped the step before it ran";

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
  Result<void> posted = post([promise, step = std::move(step)] { promise->set_value(step()); });
  if (!posted) {
    return fail(posted.error());
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fail(std::string(kStepDropped));
  }
}

}  // namespace varnel::platform
