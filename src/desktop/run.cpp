#include "desktop/run.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "config/permissions.hpp"
#include "desktop/background.hpp"
#include "desktop/commands.hpp"
#include "desktop/lifecycle.hpp"
#include "desktop/main_window.hpp"
#include "desktop/menu.hpp"
#include "desktop/pages.hpp"
#include "desktop/store_list.hpp"
#include "platform/open_files.hpp"
#include "platform/opener.hpp"
#include "platform/single_instance.hpp"
#include "platform/store.hpp"
#include "servers/app_state.hpp"

namespace varnel::desktop {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// What the context thread hands back.
struct ContextJob {
  std::optional<platform::Context> context;
  std::string failure;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = run_inner();
  } catch (const std::exception& error) {
    job->failure = error.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
platform::Context context_on_own_thread() {
  ContextJob job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int error = pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  if (error == 0) {
    error = pthread_create(&thread, &attributes, build_context, &job);
  }
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    platform::stop(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::cerr << "failed to build the generated application context: " + job.failure + "\n";
    std::exit(101);
  }
  return std::move(*job.context);
}

}  // namespace

platform::Builder builder() {
  platform::Builder builder;
  builder.store_service();
  // The opener without a link-click script of its own: links that leave a
  // page come to open_link as new-window requests.
  builder.opener_service(std::make_shared<platform::SystemOpener>());
  builder.on_command(command_handler);
  builder.on_menu_event(on_menu_event);
  builder.on_window_event(on_window_event);
  builder.setup(setup);
  return builder;
}

platform::Context run_inner() {
  platform::Context context;
  context.identifier = std::string(config::kIdentifier);
  context.product_name = std::string(config::kProductName);
  context.version = std::string(config::kVersion);
  for (const config::WindowConfig& window : config::windows()) {
    platform::WindowRecord record;
    record.label = window.label;
    record.title = window.title;
    record.width = window.width;
    record.height = window.height;
    if (window.min_width > 0 || window.min_height > 0) {
      record.min_width = window.min_width;
      record.min_height = window.min_height;
    }
    record.decorations = window.decorations;
    record.resizable = window.resizable;
    record.create_at_start = window.create_at_start;
    context.windows.push_back(std::move(record));
  }
  const config::IconImage icon = config::default_window_icon();
  context.default_window_icon = platform::IconImage{icon.width, icon.height, icon.rgba, icon.size};
  auto permissions = std::make_shared<const config::PermissionSet>(config::PermissionSet::build());
  context.permissions = [permissions](std::string_view command, std::string_view window,
                                      std::string_view webview,
                                      const platform::PageOrigin& origin) {
    return !permissions
                ->check(command, window, webview, config::PageOrigin{origin.local, origin.url})
                .empty();
  };
  context.assets = [](std::string_view path) -> std::optional<platform::SchemeAsset> {
    std::optional<config::ServedAsset> asset = config::serve_asset(path);
    if (!asset) {
      return std::nullopt;
    }
    return platform::SchemeAsset{std::move(asset->bytes), std::move(asset->content_type)};
  };
  context.local_webview = std::string(kStartPage);
  context.screen_commands = {std::string(kSwitcherCommand)};
  return context;
}

int run() {
  // An empty HOME names no directory, and the libraries that read it would
  // put their files in the working directory. Unset, it leads them all to
  // the account's home, as it leads the data directory. Done before any
  // thread starts.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '\0') {
    ::unsetenv("HOME");
  }
  if (Result<void> raised = platform::raise_open_file_limit(); !raised) {
    std::cerr << "cannot raise the open-file limit: " + raised.error() + "\n";
  }
  // Two programs on one data directory would each save their own list over
  // the other's, so a later start hands over to the one running and ends
  // before it reads anything. Its launch token goes along, for the window
  // to be let to the front; the one that holds on leaves its own to GTK.
  std::optional<platform::SingleInstance> instance;
  if (std::optional<std::filesystem::path> dir = platform::app_data_dir(config::kIdentifier)) {
    instance.emplace(*dir, platform::launch_token());
    if (instance->outcome() != platform::SingleInstance::Outcome::kHolder) {
      platform::forget_launch_token();
    }
    switch (instance->outcome()) {
      case platform::SingleInstance::Outcome::kHolder:
        break;
      case platform::SingleInstance::Outcome::kAnswered:
        return 0;
      case platform::SingleInstance::Outcome::kUnanswered:
        std::cerr << "Varnel is already running\n";
        return 1;
    }
  }
  platform::Builder app_builder = builder();
  platform::Context context = context_on_own_thread();
  Result<platform::App> app = app_builder.build(std::move(context));
  if (!app) {
    // No display, or no web engine: nothing is broken inside the program, so
    // it ends with a failure status rather than an abort.
    std::cerr << "error while building the Varnel desktop app: " + app.error() + "\n";
    return EXIT_FAILURE;
  }
  if (!instance) {
    return app->run(on_run_event);
  }
  instance->on_request([weak = app->weak()](const std::string& token) {
    if (std::optional<platform::App> running = weak.lock()) {
      bring_to_front(*running, token);
    }
  });
  return app->run([&instance](const platform::App& running, platform::RunEvent event) {
    if (event == platform::RunEvent::kExit) {
      // A start from now on waits for the lock to go with this process.
      instance->stop_listening();
    }
    on_run_event(running, event);
  });
}

Result<void> setup(const platform::App& app) {
  servers::ServerList list = load_list(app);
  app.manage(std::make_shared<servers::AppState>(list));
  app.manage(std::make_shared<Pages>());
  if (Result<void> made = create_main_window(app); !made) {
    return made;
  }
  if (list.current) {
    if (Result<void> shown = show_server(app, *list.current); !shown) {
      std::cerr << "cannot show " + *list.current + ": " + shown.error() + "\n";
    }
  }
  spawn_background_checks(app);
  return {};
}

void on_window_event(const platform::App& app, const platform::WindowEvent& event) {
  if (event.window_label != kMainWindow) {
    return;
  }
  if (event.kind == platform::WindowEventKind::kCloseRequested) {
    remember_live_pages(app);
  } else if (event.kind == platform::WindowEventKind::kHomeRequested) {
    on_home_key(app);
  }
}

void on_run_event(const platform::App& app, platform::RunEvent event) {
  if (event == platform::RunEvent::kExit) {
    remember_live_pages(app);
  }
}

}  // namespace varnel::desktop
