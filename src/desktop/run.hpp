#pragma once

#include "platform/app.hpp"
#include "platform/context.hpp"
#include "util/result.hpp"

namespace varnel::desktop {

// The program: registers the services and handlers, builds the application
// context on a thread of its own, then runs the event loop. Returns the exit
// status.
int run();

// The builder with the services and handlers of the program, in order.
platform::Builder builder();

// The application context from the compiled configuration.
platform::Context run_inner();

// Once, on the GUI thread, when the loop is ready.
Result<void> setup(const platform::App& app);

void on_window_event(const platform::App& app, const platform::WindowEvent& event);
void on_run_event(const platform::App& app, platform::RunEvent event);

}  // namespace varnel::desktop
