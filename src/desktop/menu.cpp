/*
 * Builds the server switcher menu and handles its events. server_switcher gives each listed server
 * a check item whose id is "server:" followed by its origin, then adds a separator when there are
 * servers, then the add and manage entries. on_menu_event turns those ids back into actions: the
 * manage and add ids show the start page, and a prefixed id opens the origin that follows the
 * prefix. on_home_key goes through on_menu_event, so the home key does exactly what "Manage
 * Servers…" does.
 */
#include "desktop/menu.hpp"

#include <iostream>
#include <string_view>
#include <vector>

#include "desktop/lifecycle.hpp"
#include "desktop/main_window.hpp"
#include "desktop/pages.hpp"
#include "servers/origin.hpp"

namespace varnel::desktop {
namespace {

// on_menu_event cuts this prefix off an item id to get the origin back, so an origin o travels as
// "server:" + o and comes back as o.
constexpr std::string_view kServerPrefix = "server:";
constexpr std::string_view kAddServer = "add-server";
constexpr std::string_view kManageServers = "manage-servers";
constexpr std::string_view kReload = "reload";

// The label of the page on screen: a server page's, else the start page's.
std::string visible_page_label(const platform::App& app) {
  // Runs under the Pages mutex and copies the label out. If the visible origin has no live entry,
  // the start page label is used instead.
  return app.state<Pages>()->with_state([](PagesState& state) {
    if (state.visible) {
      const auto found = state.live_pages.pages.find(*state.visible);
      if (found != state.live_pages.pages.end()) {
        return found->second.label;
      }
    }
    return std::string(kStartPage);
  });
}

}  // namespace

// With title "Home" and host h, the text is "Home (h)". With an empty title it is just h, and no
// parentheses are added.
std::string switcher_text(const servers::Server& server) {
  const std::string_view host = servers::host_of(server.origin);
  if (server.title.empty()) {
    return std::string(host);
  }
  std::string text = server.shown_title();
  text += " (";
  text += host;
  text += ')';
  return text;
}

Result<platform::MenuItem> server_items(const platform::App& app, const servers::Server& server,
                                        const std::optional<std::string>& current) {
  // The match is an exact string compare of origins. With no current server, no item is checked.
  const bool checked = current.has_value() && *current == server.origin;
  return platform::MenuItem::check_item(app, std::string(kServerPrefix) + server.origin,
                                        switcher_text(server), true, checked);
}

Result<std::shared_ptr<platform::Menu>> server_switcher(const platform::App& app,
                                                        const servers::ServerList& list) {
  Result<std::shared_ptr<platform::Menu>> menu = platform::Menu::create(app);
  if (!menu) {
    return menu;
  }
  // Every item is made before any is appended, so a failure to make one returns before any server
  // entry goes into the menu.
  std::vector<platform::MenuItem> items;
  items.reserve(list.servers.size());
  for (const servers::Server& server : list.servers) {
    Result<platform::MenuItem> item = server_items(app, server, list.current);
    if (!item) {
      return fail(item.error());
    }
    items.push_back(std::move(*item));
  }
  for (const platform::MenuItem& item : items) {
    if (Result<void> appended = (*menu)->append(item); !appended) {
      return fail(appended.error());
    }
  }
  // Passes on the error of an item that could not be made; otherwise it appends the item.
  const auto append = [&menu](Result<platform::MenuItem> item) -> Result<void> {
    if (!item) {
      return fail(item.error());
    }
    return (*menu)->append(*item);
  };
  // The separator only divides servers from the fixed entries. With an empty list, the menu starts
  // with "Add Server…".
  if (!list.servers.empty()) {
    if (Result<void> done = append(platform::MenuItem::separator(app)); !done) {
      return fail(done.error());
    }
  }
  if (Result<void> done =
          append(platform::MenuItem::item(app, std::string(kAddServer), "Add Server\u2026", true));
      !done) {
    return fail(done.error());
  }
  if (Result<void> done = append(
          platform::MenuItem::item(app, std::string(kManageServers), "Manage Servers\u2026", true));
      !done) {
    return fail(done.error());
  }
  return menu;
}

// Exact ids are tested first, then the server prefix. An id that matches none of them is ignored.
void on_menu_event(const platform::App& app, const platform::MenuEvent& event) {
  const std::string_view id = event.id;
  if (id == kManageServers) {
    // Manage passes no mode; Add Server passes "add" to the same start page.
    show_start_page(app, std::nullopt);
  } else if (id == kAddServer) {
    show_start_page(app, std::string("add"));
  } else if (id.starts_with(kServerPrefix)) {
    if (Result<void> opened = open_origin(app, std::string(id.substr(kServerPrefix.size())));
        !opened) {
      // The menu handler has no caller to report to, so a failed open is only logged.
      std::cerr << opened.error() + "\n";
    }
  } else if (id == kReload) {
    // No menu of ours carries it; kept for a reload entry.
    const std::string label = visible_page_label(app);
    // A label with no web view does nothing.
    if (const auto page = app.webview(label)) {
      if (Result<void> reloaded = page->reload(); !reloaded) {
        std::cerr << "cannot reload: " + reloaded.error() + "\n";
      }
    }
  }
}

void on_home_key(const platform::App& app) {
  // When no Pages state is managed, the key does nothing.
  const Result<std::shared_ptr<Pages>> pages = app.try_state<Pages>();
  if (!pages) {
    return;
  }
  // The lock is released before on_menu_event runs, so showing the start page happens outside it.
  if ((*pages)->with_state([](PagesState& state) { return state.visible.has_value(); })) {
    on_menu_event(app, platform::MenuEvent{std::string(kManageServers)});
  }
}

}  // namespace varnel::desktop
