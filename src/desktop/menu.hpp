#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/app.hpp"
#include "platform/menu.hpp"
#include "servers/server_list.hpp"
#include "util/result.hpp"

namespace varnel::desktop {

// The switcher: one check item per server (the current one checked), then
// "Add Server…" and "Manage Servers…". Any thread.
Result<std::shared_ptr<platform::Menu>> server_switcher(const platform::App& app,
                                                        const servers::ServerList& list);

// The text of a server's entry: "{shown title} ({host})", or the host alone
// for an empty title (Server::shown_title cuts a long title to 80
// characters).
std::string switcher_text(const servers::Server& server);

// The check item of one server.
Result<platform::MenuItem> server_items(const platform::App& app, const servers::Server& server,
                                        const std::optional<std::string>& current);

// The menu-event listener (GUI thread).
void on_menu_event(const platform::App& app, const platform::MenuEvent& event);

// The home key in window "main": from a server page, what "Manage Servers…"
// does, so that a page that is no client of the service (a parked domain, a
// 404 page) cannot keep the user from the list; nothing while the start page
// is on screen. GUI thread.
void on_home_key(const platform::App& app);

}  // namespace varnel::desktop
