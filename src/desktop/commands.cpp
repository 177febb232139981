#include "desktop/commands.hpp"

#include <array>
#include <functional>
#include <memory>
#include <string_view>
#include <tuple>
#include <utility>

#include "desktop/main_window.hpp"
#include "desktop/menu.hpp"
#include "platform/window.hpp"
#include "servers/app_state.hpp"

namespace varnel::desktop {
namespace {

using platform::App;
using platform::Invocation;

// The list queries answer on the GUI thread; everything that may wait for a
// server or for the GUI thread runs as a task, so the handler never blocks.
enum class Runs { kAtOnce, kOnTask };

// A command's arguments by key and JSON type; a missing key or another type
// gets the shell's argument text.
struct String {
  using Param = const std::string&;
  std::string_view key;
  Result<std::string> read(const Invocation& invocation) const {
    return platform::string_argument(invocation, key);
  }
};
struct Number {
  using Param = double;
  std::string_view key;
  Result<double> read(const Invocation& invocation) const {
    return platform::number_argument(invocation, key);
  }
};

// The label of the page that made the call; never missing.
struct Caller {
  using Param = const std::string&;
  Result<std::string> read(const Invocation& invocation) const { return invocation.webview_label; }
};

template <class... Arguments>
using Body = Reply (*)(const App&, typename Arguments::Param...);

struct Command {
  std::string_view name;
  Runs runs;
  std::function<Reply(const Invocation&)> run;
};

// The body's parameters must match the declared arguments, or the row does
// not compile.
template <class... Arguments>
Command command(std::string_view name, Runs runs, Body<Arguments...> body, Arguments... arguments) {
  return {name, runs, [body, arguments...](const Invocation& invocation) -> Reply {
            // Reading has no effect, so all are read; the first failure in
            // the declared order is the one reported and the body does not run.
            auto values = std::tuple{arguments.read(invocation)...};
            return std::apply(
                [&](auto&... value) -> Reply {
                  const std::string* error = nullptr;
                  ((error = error != nullptr || value.ok() ? error : &value.error()), ...);
                  if (error != nullptr) {
                    return fail(*error);
                  }
                  return body(invocation.app, *value...);
                },
                values);
          }};
}

// Every page command; names match whole and byte for byte, and any other
// name is left to the shell, which answers it as not found. The table counts
// its own rows, so none can be left empty.
const auto& commands() {
  static const std::array table{
      command("list_servers", Runs::kAtOnce, list_servers),
      command("server_count", Runs::kAtOnce, server_count),
      command(kSwitcherCommand, Runs::kOnTask, show_server_switcher, Caller{}, Number{"x"},
              Number{"y"}),
      command("server_details", Runs::kOnTask, server_details, String{"origin"}),
      command("preview_server", Runs::kOnTask, preview_server, String{"address"}),
      command("add_server", Runs::kOnTask, add_server, String{"address"}),
      command("open_server", Runs::kOnTask, open_server, String{"origin"}),
      command("remove_server", Runs::kOnTask, remove_server, String{"origin"}),
  };
  return table;
}

// The comparison checks the length first, so most strangers fail on it.
const Command* command_named(std::string_view name) {
  for (const Command& command : commands()) {
    if (command.name == name) {
      return &command;
    }
  }
  return nullptr;
}

void answer(platform::Responder& responder, const Reply& reply) {
  if (reply) {
    responder.resolve(*reply);
  } else {
    responder.reject(reply.error());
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

Reply show_server_switcher(const platform::App& app, const std::string& page, double x, double y) {
  const servers::ServerList list = app.state<servers::AppState>()->snapshot();
  const std::shared_ptr<platform::Window> window = app.window(kMainWindow);
  if (!window) {
    return fail("The main window does not exist.");
  }
  Result<std::shared_ptr<platform::Menu>> menu = server_switcher(app, list);
  if (!menu) {
    return fail(menu.error());
  }
  if (Result<void> shown =
          window->popup_menu_for(page, kSwitcherCommand, **menu, platform::LogicalPosition{x, y});
      !shown) {
    return fail(shown.error());
  }
  return std::string("null");
}

bool command_handler(Invocation& invocation) {
  const Command* command = command_named(invocation.command);
  if (command == nullptr) {
    return false;
  }
  if (command->runs == Runs::kAtOnce) {
    answer(invocation.responder, command->run(invocation));
    return true;
  }
  // The task owns the call; the spawn needs a copyable closure. It keeps its
  // own copy of the body, so it never reaches back into the table.
  auto owned = std::make_shared<Invocation>(std::move(invocation));
  owned->app.spawn([run = command->run, owned] { answer(owned->responder, run(*owned)); });
  return true;
}

}  // namespace varnel::desktop
