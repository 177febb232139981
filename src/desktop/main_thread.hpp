#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/app.hpp"
#include "platform/gui_call.hpp"
#include "util/result.hpp"

namespace varnel::desktop {

namespace detail {

// The value a step's result carries: a step may give a plain value or a Result.
template <class T>
struct Flatten {
  using value = T;
  using type = Result<T>;
};
template <class T>
struct Flatten<Result<T>> {
  using value = T;
  using type = Result<T>;
};

}  // namespace detail

// Runs `step(app)` on the GUI thread and waits for its result; called from
// tasks of the async run time. A step that itself gives a value or a message
// comes back as that; a failed hand-off gives platform::kLoopEnded. On the
// GUI thread itself the step runs at once.
template <class F>
auto on_main_thread(const platform::App& app, F step) ->
    typename detail::Flatten<std::invoke_result_t<F&, const platform::App&>>::type {
  using T = std::invoke_result_t<F&, const platform::App&>;
  using Reply = typename detail::Flatten<T>::type;
  // Shared, so that a step that can only be moved still fits a copyable closure.
  auto shared_step = std::make_shared<F>(std::move(step));
  std::function<Reply()> run = [app, shared_step]() -> Reply {
    if constexpr (std::is_void_v<T>) {
      (*shared_step)(app);
      return Reply();
    } else {
      return Reply((*shared_step)(app));
    }
  };
  return platform::call_on_gui<typename detail::Flatten<T>::value>(app, std::move(run));
}

}  // namespace varnel::desktop
