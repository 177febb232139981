#pragma once

#include <memory>
#include <string>

#include "desktop/link_limit.hpp"
#include "platform/app.hpp"
#include "platform/webview.hpp"
#include "util/result.hpp"

namespace varnel::desktop {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kStartPage = "start";

// The script every page of the main window gets, "__PLATFORM__" replaced.
std::string page_script();

// Builds window "main" from the configuration with the start page in it.
// GUI thread.
Result<void> create_main_window(const platform::App& app);

// Brings window "main" to the front, un-minimised, with the keyboard; nothing
// while it does not exist. `launch_token` is what the start that asked was
// given by its launcher, if anything. GUI thread.
void bring_to_front(const platform::App& app, const std::string& launch_token = {});

// Adds a page filling window "main", with the page script and the hooks.
// GUI thread.
Result<std::shared_ptr<platform::WebView>> add_page(const platform::App& app,
                                                    const std::string& label,
                                                    const std::string& url);

// A page asked for a new window: stays in the page on its own origin, goes
// to the desktop's handler for http, https and mailto within the page's
// `limit`, else is dropped. GUI thread.
void open_link(const platform::App& app, const std::string& label, const std::string& url,
               LinkLimit& limit);

// Sends a page to a URL from a task; returns at once.
void navigate(const platform::App& app, std::string label, std::string url);

}  // namespace varnel::desktop
