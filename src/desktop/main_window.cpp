/*
 * Creates the main window with its start page, builds each page's web view, and decides where the
 * links a page opens go. create_main_window makes the window from the context's "main" record and
 * adds the start page; add_page sizes every web view to the window's inner size in logical units,
 * injects page_script and wires the new-window, download and load-failure callbacks. open_link
 * keeps a link to the page's own origin inside the page, gives http, https and mailto links to the
 * opener under the page's LinkLimit, and drops anything else. navigate does its work in a spawned
 * task that looks the view up by label when it runs.
 */
#include "desktop/main_window.hpp"

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/lifecycle.hpp"
#include "desktop/pages.hpp"
#include "platform/window.hpp"
#include "url/url.hpp"

namespace varnel::desktop {
namespace {

// page_script swaps each placeholder in the script for kPlatform, which the script compares with
// 'macos' and 'linux'.
constexpr std::string_view kPlatformPlaceholder = "__PLATFORM__";
constexpr std::string_view kPlatform = "linux";

// The page's own global for the servers' web clients, and the reload keys.
constexpr std::string_view kPageScript = R"js((function () {
  'use strict';
  const platform = '__PLATFORM__';
  const shell = window.__VARNEL_SHELL__;
  const currentWindow = () => shell.currentWindow();
  window.__VARNEL_DESKTOP__ = Object.freeze({
    platform: platform,
    titleBarHeight: 44,
    titleBarInsetLeft: platform === 'macos' ? 80 : 0,
    windowControls: platform === 'macos' ? undefined : Object.freeze({
      minimize: () => currentWindow().minimize(),
      toggleMaximize: () => currentWindow().toggleMaximize(),
      close: () => currentWindow().close(),
    }),
    serverCount: () => shell.invoke('server_count'),
    showServerSwitcher: (x, y) => shell.invoke('show_server_switcher', { x: x, y: y }),
  });
  if (platform === 'linux') {
    window.addEventListener('keydown', (event) => {
      const key = typeof event.key === 'string' ? event.key : '';
      if (key === 'F5' || (event.ctrlKey && key.toLowerCase() === 'r')) {
        event.preventDefault();
        window.location.reload();
      }
    });
  }
})();
)js";

// The origin of the server page under `label`; the start page has none.
std::optional<std::string> loaded_page_origin(const platform::App& app, const std::string& label) {
  // Empty for the start page and for any label that no longer has an entry.
  return app.state<Pages>()->with_state(
      [&label](PagesState& state) { return state.live_pages.origin_of_label(label); });
}

std::string scheme_of(const std::optional<url::Url>& parsed, const std::string& text) {
  if (parsed) {
    return parsed->scheme;
  }
  // A URL that does not parse is judged by the text before its first colon: "foo:bar" gives "foo",
  // and text with no colon gives an empty scheme.
  const auto colon = text.find(':');
  return colon == std::string::npos ? std::string() : text.substr(0, colon);
}

}  // namespace

std::string page_script() {
  std::string script(kPageScript);
  // The search resumes after the replacement: "__PLATFORM__" (12 characters) becomes "linux" (5),
  // so the next find starts 5 past that spot.
  for (auto at = script.find(kPlatformPlaceholder); at != std::string::npos;
       at = script.find(kPlatformPlaceholder, at + kPlatform.size())) {
    script.replace(at, kPlatformPlaceholder.size(), kPlatform);
  }
  return script;
}

Result<void> create_main_window(const platform::App& app) {
  const platform::WindowRecord* record = app.context().find_window(kMainWindow);
  if (record == nullptr) {
    platform::stop(
        "the configuration must define the main window (a window record labelled \"main\")");
  }
  platform::WindowRecord copy = *record;
  if (auto window = app.create_window(copy); !window) {
    return fail(window.error());
  }
  // The start page gets no load-failure callback, because add_page gives one only to labels other
  // than kStartPage.
  auto page = add_page(app, std::string(kStartPage), platform::app_url("index.html"));
  if (!page) {
    return fail(page.error());
  }
  // The window was shown before its first page existed, so nothing in it has
  // the keyboard yet: without this, typing on first start goes nowhere. A
  // page that cannot take it still works with a click, so start-up goes on.
  static_cast<void>((*page)->focus());
  return {};
}

void bring_to_front(const platform::App& app, const std::string& launch_token) {
  if (std::shared_ptr<platform::Window> window = app.window(kMainWindow)) {
    if (Result<void> shown = window->present(launch_token); !shown) {
      std::cerr << "cannot bring the window to the front: " + shown.error() + "\n";
    }
  }
}

Result<std::shared_ptr<platform::WebView>> add_page(const platform::App& app,
                                                    const std::string& label,
                                                    const std::string& url) {
  std::shared_ptr<platform::Window> window = app.window(kMainWindow);
  if (!window) {
    platform::stop("the main window exists before any page");
  }
  const Result<platform::PhysicalSize> size = window->inner_size();
  if (!size) {
    return fail(size.error());
  }
  const Result<double> scale = window->scale_factor();
  if (!scale) {
    return fail(scale.error());
  }
  // Inner size is in physical pixels: 2560 by 1440 at scale 2 gives a 1280 by 720 logical page at
  // 0,0, which fills the window.
  const platform::LogicalSize logical{static_cast<double>(size->width) / *scale,
                                      static_cast<double>(size->height) / *scale};
  platform::WebViewSpec spec;
  spec.label = label;
  spec.url = url;
  spec.initialization_script = page_script();
  spec.auto_resize = true;
  // Each page counts its own links, for as long as it lives.
  spec.on_new_window = [app, label,
                        limit = std::make_shared<LinkLimit>()](const std::string& requested) {
    open_link(app, label, requested, *limit);
  };
  // The shell picks each download's file; this page takes every one it allows.
  spec.on_download = [](const platform::DownloadEvent&) { return true; };
  // Only server pages are closed on failure; close_failed_page would find no entry for the start
  // page anyway.
  if (label != kStartPage) {
    spec.on_load_failed = [app, label](const platform::LoadFailure& failure) {
      close_failed_page(app, label, failure);
    };
  }
  return window->add_webview(std::move(spec), platform::LogicalPosition{0, 0}, logical);
}

void open_link(const platform::App& app, const std::string& label, const std::string& url,
               LinkLimit& limit) {
  const std::optional<url::Url> parsed = url::parse(url);
  const std::optional<std::string> origin = loaded_page_origin(app, label);
  // The start page has no origin, so its links never navigate in place and always go to the opener
  // or are dropped.
  if (origin && parsed && parsed->origin() == *origin) {
    navigate(app, label, parsed->href());
    return;
  }
  const std::string scheme = scheme_of(parsed, url);
  if (parsed && (scheme == "http" || scheme == "https" || scheme == "mailto")) {
    const std::string text = parsed->href();
    // Only links leaving for the opener are counted; same-origin navigations above never touch the
    // limit.
    if (!limit.allow(LinkLimit::Clock::now())) {
      std::cerr << "dropped a link over the limit of " + std::to_string(LinkLimit::kLinks) +
                       " in " + std::to_string(LinkLimit::kSpan.count()) + " seconds: " + text +
                       "\n";
      return;
    }
    // The callback keeps its own copy of the text for logging a failure.
    app.opener().open_url(text, [text](Result<void> opened) {
      if (!opened) {
        std::cerr << "cannot open " + text + ": " + opened.error() + "\n";
      }
    });
    return;
  }
  // A link that parses but has another scheme, or that does not parse at all, is logged and
  // dropped.
  std::cerr << "dropped a link with the scheme " + scheme + ": " + url + "\n";
}

void navigate(const platform::App& app, std::string label, std::string url) {
  app.spawn([app, label = std::move(label), url = std::move(url)] {
    // The view is looked up when the task runs, so a page closed in the meantime is skipped
    // silently.
    std::shared_ptr<platform::WebView> page = app.webview(label);
    if (!page) {
      return;
    }
    if (Result<void> done = page->navigate(url); !done) {
      std::cerr << "cannot navigate: " + done.error() + "\n";
    }
  });
}

}  // namespace varnel::desktop
