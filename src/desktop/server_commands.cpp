#include "desktop/server_commands.hpp"

#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/lifecycle.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/main_window.hpp"
#include "desktop/pages.hpp"
#include "desktop/store_list.hpp"
#include "instance/instance.hpp"
#include "platform/webview.hpp"
#include "profile/signed_in_user.hpp"
#include "servers/app_state.hpp"
#include "servers/origin.hpp"
#include "url/url.hpp"

namespace varnel::desktop {
namespace {

using servers::ServerList;

// The public server; the start page offers the same address.
constexpr std::string_view kPublicServer = "varnel.net";

std::string address_sentence() {
  return "Enter a server address, for example " + std::string(kPublicServer) + ".";
}

// The message of a failed instance request, naming the host the user typed
// (not the one a redirect ended at).
std::string instance_error_message(instance::InstanceError error, const std::string& origin) {
  const std::string host(servers::host_of(origin));
  if (error == instance::InstanceError::Unreachable) {
    return "Cannot reach " + host + ".";
  }
  return host + " is not a Varnel server.";
}

Reply null_or(const Result<void>& result) {
  if (!result) {
    return fail(result.error());
  }
  return std::string("null");
}

Result<void> open_step(const platform::App& app, std::string origin) {
  return on_main_thread(app, [origin = std::move(origin)](const platform::App& app) {
    return open_origin(app, origin);
  });
}

// GUI thread: lists the server (or keeps its entry), makes it current, saves
// and shows it.
Result<void> add_step(const platform::App& app, const std::string& origin,
                      const std::string& title) {
  if (Result<ServerList> updated = update_list(app, add_change(origin, title)); !updated) {
    return fail(updated.error());
  }
  return show_server(app, origin);
}

struct TakenPage {
  std::string label;
  bool was_visible = false;
};

std::optional<TakenPage> take_page(const platform::App& app, const std::string& origin) {
  return app.state<Pages>()->with_state([&origin](PagesState& state) -> std::optional<TakenPage> {
    const auto found = state.live_pages.pages.find(origin);
    if (found == state.live_pages.pages.end()) {
      return std::nullopt;
    }
    TakenPage taken{found->second.label, state.visible == origin};
    state.live_pages.pages.erase(found);
    if (taken.was_visible) {
      state.visible.reset();
    }
    return taken;
  });
}

// GUI thread: drops the server from the list, saves, and closes its page.
Reply remove_step(const platform::App& app, const std::string& origin) {
  Result<ServerList> updated = update_list(app, remove_change(origin));
  if (!updated) {
    return fail(updated.error());
  }
  if (const std::optional<TakenPage> taken = take_page(app, origin)) {
    if (const std::shared_ptr<platform::WebView> view = app.webview(taken->label)) {
      if (Result<void> closed = view->close(); !closed) {
        std::cerr << "cannot close the page of " + origin + ": " + closed.error() + "\n";
      }
    }
    // Only the start page removes servers, so its page is not on screen; if
    // it was anyway, the window must not be left blank.
    if (taken->was_visible) {
      show_start_page(app, std::nullopt);
    }
  }
  return servers::reply_json(*updated);
}

// The value of the first "auth_token" cookie the engine lists for the
// origin's root; an empty value counts as none.
std::optional<std::string> session_token(const platform::App& app, const std::string& origin) {
  const std::shared_ptr<platform::WebView> start = app.webview(kStartPage);
  if (!start) {
    return std::nullopt;
  }
  const std::optional<url::Url> root = url::parse(origin);
  if (!root) {
    return std::nullopt;
  }
  const Result<std::vector<platform::Cookie>> cookies = start->cookies(root->href());
  if (!cookies) {
    return std::nullopt;
  }
  for (const platform::Cookie& cookie : *cookies) {
    if (cookie.name == "auth_token") {
      if (cookie.value.empty()) {
        return std::nullopt;
      }
      return cookie.value;
    }
  }
  return std::nullopt;
}

}  // namespace

Reply preview_server(const platform::App&, const std::string& address) {
  const std::optional<std::string> origin = servers::normalize_address(address);
  if (!origin) {
    return fail(address_sentence());
  }
  const instance::InstanceResult result = instance::fetch_instance(*origin);
  if (const auto* error = std::get_if<instance::InstanceError>(&result)) {
    return fail(instance_error_message(*error, *origin));
  }
  return instance::to_reply_json(std::get<instance::InstanceInfo>(result));
}

Reply add_server(const platform::App& app, const std::string& address) {
  const std::optional<std::string> origin = servers::normalize_address(address);
  if (!origin) {
    return fail(address_sentence());
  }
  if (listed_server(app, *origin)) {
    return null_or(open_step(app, *origin));
  }
  instance::InstanceResult result = instance::fetch_instance(*origin);
  if (const auto* error = std::get_if<instance::InstanceError>(&result)) {
    return fail(instance_error_message(*error, *origin));
  }
  instance::InstanceInfo info = std::get<instance::InstanceInfo>(std::move(result));
  return null_or(
      on_main_thread(app, [origin = std::move(info.origin), title = std::move(info.title)](
                              const platform::App& app) { return add_step(app, origin, title); }));
}

Reply open_server(const platform::App& app, const std::string& origin) {
  return null_or(open_step(app, origin));
}

Reply remove_server(const platform::App& app, const std::string& origin) {
  return on_main_thread(app,
                        [origin](const platform::App& app) { return remove_step(app, origin); });
}

Reply server_details(const platform::App& app, const std::string& origin) {
  if (!listed_server(app, origin)) {
    return fail(not_listed_message(origin));
  }
  // The profile request runs beside the instance request; a task that ends
  // without a result counts as no user. Only the task holds the promise, so
  // a task that fails breaks it.
  std::optional<std::future<std::optional<profile::SignedInUser>>> user_task;
  if (std::optional<std::string> token = session_token(app, origin)) {
    auto promise = std::make_shared<std::promise<std::optional<profile::SignedInUser>>>();
    user_task = promise->get_future();
    app.spawn([promise = std::move(promise), origin, token = std::move(*token)] {
      promise->set_value(profile::fetch_signed_in_user(origin, token));
    });
  }
  const instance::InstanceResult result = instance::fetch_instance(origin);
  std::optional<profile::SignedInUser> user;
  if (user_task) {
    try {
      user = user_task->get();
    } catch (const std::future_error&) {
      user.reset();
    }
  }

  const auto* info = std::get_if<instance::InstanceInfo>(&result);
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["reachable"] = info != nullptr;
  reply["image"] = info != nullptr && info->image ? nlohmann::ordered_json(*info->image) : nullptr;
  reply["user"] = user ? nlohmann::ordered_json::parse(profile::to_json(*user)) : nullptr;
  return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace varnel::desktop
