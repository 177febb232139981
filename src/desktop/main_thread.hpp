#pragma once

#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/app.hpp"
#include "util/result.hpp"

namespace varnel::desktop {

// The receive-error text: the GUI thread dropped the step without running it.
inline constexpr std::string_view kStepDropped = "the GUI thread dropped the step before it ran";

namespace detail {

template <class T>
struct Flatten {
  using type = Result<T>;
};
template <class T>
struct Flatten<Result<T>> {
  using type = Result<T>;
};

}  // namespace detail

// Runs `step(app)` on the GUI thread and waits for its result; called from
// tasks of the async run time. A step that itself gives a value or a message
// comes back as that; a failed hand-off gives the shell's refusal text or
// kStepDropped. On the GUI thread itself the step runs at once: waiting there
// for a queued step would never end.
template <class F>
auto on_main_thread(const platform::App& app, F step) ->
    typename detail::Flatten<std::invoke_result_t<F&, const platform::App&>>::type {
  using T = std::invoke_result_t<F&, const platform::App&>;
  using Reply = typename detail::Flatten<T>::type;
  if (app.on_gui_thread()) {
    if constexpr (std::is_void_v<T>) {
      step(app);
      return Reply();
    } else {
      return Reply(step(app));
    }
  }
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  auto shared_step = std::make_shared<F>(std::move(step));
  Result<void> posted = app.post([app, promise, shared_step] {
    if constexpr (std::is_void_v<T>) {
      (*shared_step)(app);
      promise->set_value();
    } else {
      promise->set_value((*shared_step)(app));
    }
  });
  if (!posted) {
    return Reply(fail(posted.error()));
  }
  try {
    if constexpr (std::is_void_v<T>) {
      future.get();
      return Reply();
    } else {
      return Reply(future.get());
    }
  } catch (const std::future_error&) {
    return Reply(fail(std::string(kStepDropped)));
  }
}

}  // namespace varnel::desktop
