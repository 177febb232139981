#include "desktop/commands.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "desktop/main_window.hpp"
#include "desktop/menu.hpp"
#include "platform/window.hpp"
#include "servers/app_state.hpp"

namespace varnel::desktop {
namespace {

using platform::Invocation;

enum class Command {
  kListServers,
  kServerCount,
  kShowServerSwitcher,
  kServerDetails,
  kPreviewServer,
  kAddServer,
  kOpenServer,
  kRemoveServer,
};

// Exact names only, grouped by length so most strangers fail on the length.
std::optional<Command> command_named(std::string_view name) {
  switch (name.size()) {
    case 10:
      if (name == "add_server") {
        return Command::kAddServer;
      }
      break;
    case 11:
      if (name == "open_server") {
        return Command::kOpenServer;
      }
      break;
    case 12:
      if (name == "list_servers") {
        return Command::kListServers;
      }
      if (name == "server_count") {
        return Command::kServerCount;
      }
      break;
    case 13:
      if (name == "remove_server") {
        return Command::kRemoveServer;
      }
      break;
    case 14:
      if (name == "preview_server") {
        return Command::kPreviewServer;
      }
      if (name == "server_details") {
        return Command::kServerDetails;
      }
      break;
    case 20:
      if (name == "show_server_switcher") {
        return Command::kShowServerSwitcher;
      }
      break;
    default:
      break;
  }
  return std::nullopt;
}

void answer(platform::Responder& responder, const Reply& reply) {
  if (reply) {
    responder.resolve(*reply);
  } else {
    responder.reject(reply.error());
  }
}

// Reads the command's arguments and runs its body.
Reply run_task(Command command, const Invocation& invocation) {
  const platform::App& app = invocation.app;
  if (command == Command::kShowServerSwitcher) {
    const Result<double> x = platform::number_argument(invocation, "x");
    if (!x) {
      return fail(x.error());
    }
    const Result<double> y = platform::number_argument(invocation, "y");
    if (!y) {
      return fail(y.error());
    }
    return show_server_switcher(app, *x, *y);
  }
  const std::string_view key =
      command == Command::kPreviewServer || command == Command::kAddServer ? "address" : "origin";
  const Result<std::string> text = platform::string_argument(invocation, key);
  if (!text) {
    return fail(text.error());
  }
  switch (command) {
    case Command::kServerDetails:
      return server_details(app, *text);
    case Command::kPreviewServer:
      return preview_server(app, *text);
    case Command::kAddServer:
      return add_server(app, *text);
    case Command::kOpenServer:
      return open_server(app, *text);
    default:
      return remove_server(app, *text);
  }
}

}  // namespace

Reply list_servers(const platform::App& app) {
  const auto state = app.try_state<servers::AppState>();
  if (!state) {
    return fail(state.error());
  }
  return servers::reply_json((*state)->snapshot());
}

Reply server_count(const platform::App& app) {
  const auto state = app.try_state<servers::AppState>();
  if (!state) {
    return fail(state.error());
  }
  const std::size_t count =
      (*state)->with_list([](servers::ServerList& list) { return list.servers.size(); });
  return std::to_string(count);
}

Reply show_server_switcher(const platform::App& app, double x, double y) {
  const servers::ServerList list = app.state<servers::AppState>()->snapshot();
  const std::shared_ptr<platform::Window> window = app.window(kMainWindow);
  if (!window) {
    return fail("The main window does not exist.");
  }
  Result<std::shared_ptr<platform::Menu>> menu = server_switcher(app, list);
  if (!menu) {
    return fail(menu.error());
  }
  if (Result<void> shown = window->popup_menu(**menu, platform::LogicalPosition{x, y}); !shown) {
    return fail(shown.error());
  }
  return std::string("null");
}

bool command_handler(Invocation& invocation) {
  const std::optional<Command> command = command_named(invocation.command);
  if (!command) {
    return false;
  }
  if (*command == Command::kListServers || *command == Command::kServerCount) {
    answer(invocation.responder, *command == Command::kListServers ? list_servers(invocation.app)
                                                                   : server_count(invocation.app));
    return true;
  }
  // The task owns the call; the spawn needs a copyable closure.
  auto owned = std::make_shared<Invocation>(std::move(invocation));
  owned->app.spawn(
      [command = *command, owned] { answer(owned->responder, run_task(command, *owned)); });
  return true;
}

}  // namespace varnel::desktop
