#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/app.hpp"
#include "platform/webview.hpp"
#include "servers/server_list.hpp"
#include "util/result.hpp"

namespace varnel::desktop {

// Every operation here runs on the GUI thread and takes the AppState and
// Pages locks one at a time, never across a web view call or a save.

// "{origin} is not in the server list."
std::string not_listed_message(const std::string& origin);

// A copy of the listed server with that origin, if any.
std::optional<servers::Server> listed_server(const platform::App& app, const std::string& origin);

// Puts the page of a listed server on screen, creating it when it is not
// loaded, and starts a client-build check for it.
Result<void> show_server(const platform::App& app, const std::string& origin);

// Makes a listed server current and shows it; the server already on screen
// is sent to its root instead.
Result<void> open_origin(const platform::App& app, const std::string& origin);

// Puts away the page on screen: a server page is remembered, stamped and
// hidden; the start page is hidden.
void hide_visible_page(const platform::App& app);

// Brings the start page back, at "index.html" with the fragment if any.
void show_start_page(const platform::App& app, const std::optional<std::string>& fragment);

void set_window_title(const platform::App& app, const std::string& title);

// Records the page's current URL as its server's last page and saves.
void remember_page(const platform::App& app, const platform::WebView& page);

// Records the current URL of every loaded server page and saves once.
void remember_live_pages(const platform::App& app);

// Closes the server pages hidden for an hour, remembering them first.
void close_idle_pages(const platform::App& app);

// Closes the server page under `label`, whose main document failed to load
// or whose engine process ended for good, and forgets it, so that its server loads afresh when
// opened again; the start page comes back if the page was on screen. The server stays current and
// keeps its last page: the failed URL is not remembered.
void close_failed_page(const platform::App& app, const std::string& label,
                       const platform::LoadFailure& failure);

}  // namespace varnel::desktop
