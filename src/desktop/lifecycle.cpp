/*
 * Keeps the Pages books (which origin is on screen, and each loaded server page's label, hidden
 * time and owed reload) in step with the web views of the main window, and writes the URLs that
 * pages last showed into the server list. Each helper takes the Pages or AppState lock inside one
 * with_state or with_list closure and copies out its answer, so web view calls and saves happen
 * after the lock is gone. show_server first puts away the page on screen through
 * hide_visible_page, which remembers its URL and stamps it hidden, then marks the new origin
 * visible and reuses or creates its web view. open_origin records the server as current and saves
 * before showing it. close_idle_pages and close_failed_page take entries off the books under the
 * lock before closing their views, and a failed page that was on screen brings back the start
 * page.
 */
#include "desktop/lifecycle.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <iostream>
#include <utility>
#include <vector>

#include "config/app_config.hpp"
#include "desktop/background.hpp"
#include "desktop/main_window.hpp"
#include "desktop/pages.hpp"
#include "desktop/store_list.hpp"
#include "platform/context.hpp"
#include "platform/window.hpp"
#include "servers/app_state.hpp"
#include "url/url.hpp"

namespace varnel::desktop {
namespace {

using servers::ServerList;

// One hour; close_idle_pages passes it to live_pages.idle to pick the hidden pages it closes.
constexpr std::chrono::seconds kIdleLimit{3600};

void line(const std::string& text) {
  // The whole line and its newline are built first and written with a single insertion.
  std::cerr << text + "\n";
}

// Each helper below takes one lock, copies out what it needs and lets go.

// Marks the origin as on screen; the label of its entry, if loaded.
std::optional<std::string> mark_visible(const platform::App& app, const std::string& origin) {
  // The origin becomes visible even when it has no entry yet; show_server then adds one, and if
  // that fails it relies on show_start_page to clear visible again.
  return app.state<Pages>()->with_state([&origin](PagesState& state) -> std::optional<std::string> {
    state.visible = origin;
    const auto found = state.live_pages.pages.find(origin);
    if (found == state.live_pages.pages.end()) {
      return std::nullopt;
    }
    // The page is on screen again, so the stamp left by stamp_hidden no longer applies to it.
    found->second.hidden_at.reset();
    return found->second.label;
  });
}

std::string add_entry(const platform::App& app, const std::string& origin) {
  // The label comes from live_pages.add and names the web view that add_page creates.
  return app.state<Pages>()->with_state(
      [&origin](PagesState& state) { return state.live_pages.add(origin); });
}

void remove_entry(const platform::App& app, const std::string& origin) {
  // Undoes add_entry when the web view could not be made.
  app.state<Pages>()->with_state(
      [&origin](PagesState& state) { state.live_pages.pages.erase(origin); });
}

struct Taken {
  std::optional<std::string> origin;
  std::optional<std::string> label;
};

// Takes the page on screen off the books: its origin and label.
Taken take_visible(const platform::App& app) {
  return app.state<Pages>()->with_state([](PagesState& state) {
    Taken taken;
    // Leaves visible empty, so a second call in a row finds nothing on screen and goes the
    // start-page way.
    taken.origin = std::exchange(state.visible, std::nullopt);
    if (taken.origin) {
      const auto found = state.live_pages.pages.find(*taken.origin);
      if (found != state.live_pages.pages.end()) {
        // An origin with no entry leaves the label empty; hide_visible_page then returns without
        // hiding anything.
        taken.label = found->second.label;
      }
    }
    return taken;
  });
}

// Stamps a page as hidden now; whether it owed a reload.
bool stamp_hidden(const platform::App& app, const std::string& origin) {
  return app.state<Pages>()->with_state([&origin](PagesState& state) {
    const auto found = state.live_pages.pages.find(origin);
    if (found == state.live_pages.pages.end()) {
      return false;
    }
    // The hidden time is what live_pages.idle later measures against kIdleLimit.
    found->second.hidden_at = state.live_pages.now();
    // Clears the flag as it reads it, so an owed reload is done once, on this hiding, and not
    // again at the next one.
    return std::exchange(found->second.reload_pending, false);
  });
}

std::optional<std::string> visible_label(const platform::App& app, const std::string& origin) {
  return app.state<Pages>()->with_state([&origin](PagesState& state) -> std::optional<std::string> {
    // Only the origin on screen gives a label; open_origin uses this to tell "already showing"
    // from "open it".
    if (state.visible != origin) {
      return std::nullopt;
    }
    const auto found = state.live_pages.pages.find(origin);
    if (found == state.live_pages.pages.end()) {
      return std::nullopt;
    }
    return found->second.label;
  });
}

ServerList remember_urls(const platform::App& app, const std::vector<url::Url>& pages) {
  // All URLs are recorded under one lock; the lambda returns the list by value, so the caller
  // saves a copy without holding the lock.
  return app.state<servers::AppState>()->with_list([&pages](ServerList& list) {
    for (const url::Url& page : pages) {
      list.remember_page(page);
    }
    return list;
  });
}

std::optional<url::Url> current_url(const platform::WebView& page) {
  // A page whose URL cannot be read or parsed gives nothing, and its callers then record nothing
  // for it.
  const Result<std::string> text = page.url();
  if (!text) {
    return std::nullopt;
  }
  return url::parse(*text);
}

// Whether the view has finished loading `document`, whatever its fragment.
bool shows_document(const platform::WebView& view, const std::string& document) {
  const Result<std::string> loaded = view.loaded_url();
  // With no '#', find gives npos and substr keeps the whole URL; with "X#servers" only "X" is
  // compared with the document. A failed read counts as not showing it.
  return loaded && loaded->substr(0, loaded->find('#')) == document;
}

// Puts the start page at `url` (the same document) without loading it and
// routes it: the page routes on every fragment change, and the event is sent
// also when the fragment stays the same, which raises none of its own. The
// engine refuses history changes that come too often; the page is then sent
// to the address as a navigation would, which routes by itself.
std::string route_script(const std::string& url) {
  // The URL reaches the script through a JSON string literal, so quotes or backslashes in the
  // fragment cannot end the literal early.
  return "(function (url) {\n"
         "  const old = location.href;\n"
         "  if (old !== url) {\n"
         "    try {\n"
         "      history.pushState(null, '', url);\n"
         "    } catch {\n"
         "      location.assign(url);\n"
         "      return;\n"
         "    }\n"
         "  }\n"
         "  window.dispatchEvent(new HashChangeEvent('hashchange', {oldURL: old, newURL: url}));\n"
         "})(" +
         nlohmann::json(url).dump() + ");";
}

}  // namespace

std::string not_listed_message(const std::string& origin) {
  return origin + " is not in the server list.";
}

std::optional<servers::Server> listed_server(const platform::App& app, const std::string& origin) {
  // Matches the origin exactly and returns a copy, so the server can be used after the lock is
  // released.
  return app.state<servers::AppState>()->with_list(
      [&origin](ServerList& list) -> std::optional<servers::Server> {
        for (const servers::Server& server : list.servers) {
          if (server.origin == origin) {
            return server;
          }
        }
        return std::nullopt;
      });
}

Result<void> show_server(const platform::App& app, const std::string& origin) {
  const std::optional<servers::Server> server = listed_server(app, origin);
  // Both checks come before anything on screen changes, so an unknown origin or a bad start URL
  // leaves the current page in place.
  if (!server) {
    return fail(not_listed_message(origin));
  }
  const std::string start = server->start_url();
  const std::optional<url::Url> start_url = url::parse(start);
  if (!start_url) {
    return fail(url::parse_failure_message(start));
  }

  // Must come before mark_visible: take_visible clears visible, and run afterwards it would take
  // the new origin instead of the old one.
  hide_visible_page(app);

  std::shared_ptr<platform::WebView> page;
  // A label whose web view is gone gives a null page, and the page is then created anew under a
  // fresh label.
  if (const std::optional<std::string> label = mark_visible(app, origin)) {
    page = app.webview(*label);
  }
  if (!page) {
    const std::string label = add_entry(app, origin);
    Result<std::shared_ptr<platform::WebView>> added = add_page(app, label, start_url->href());
    if (!added) {
      // Trace of the undo: visible still names the origin but its entry is gone, so
      // show_start_page's take_visible clears visible, finds no label and returns, and the start
      // page is then routed and shown.
      remove_entry(app, origin);
      show_start_page(app, std::nullopt);
      return fail(added.error());
    }
    page = *added;
  }

  Result<void> shown = page->show();
  if (shown) {
    shown = page->focus();
  }
  // Show and focus failures are only logged: the page is already booked as visible and the title
  // still follows.
  if (!shown) {
    line("cannot show the page of " + origin + ": " + shown.error());
  }
  set_window_title(app, server->window_title());
  // The check runs as a task holding its own copies of app and origin, so showing does not wait
  // for it.
  app.spawn([app, origin] { check_client_build(app, origin); });
  return {};
}

Result<void> open_origin(const platform::App& app, const std::string& origin) {
  // Sending the visible server to its root neither marks it current nor saves the list.
  if (const std::optional<std::string> label = visible_label(app, origin)) {
    // Already on screen: back to the server's root, nothing saved.
    const std::string root = origin + "/";
    const std::optional<url::Url> parsed = url::parse(root);
    if (!parsed) {
      return fail(url::parse_failure_message(root));
    }
    navigate(app, *label, parsed->href());
    return {};
  }
  bool listed = false;
  // list.open reports whether the origin is listed, and the copy to save is taken under the same
  // lock.
  const ServerList copy = app.state<servers::AppState>()->with_list([&](ServerList& list) {
    listed = list.open(origin);
    return list;
  });
  // The list is saved before the listed check, and a save failure is reported in place of the
  // not-listed message.
  if (Result<void> saved = save_list(app, copy); !saved) {
    return saved;
  }
  if (!listed) {
    return fail(not_listed_message(origin));
  }
  return show_server(app, origin);
}

void hide_visible_page(const platform::App& app) {
  const Taken taken = take_visible(app);
  // Nothing booked as visible means the start page is the one on screen, so it is hidden instead.
  if (!taken.origin) {
    if (std::shared_ptr<platform::WebView> start = app.webview(kStartPage)) {
      if (Result<void> hidden = start->hide(); !hidden) {
        line("cannot hide the start page: " + hidden.error());
      }
    }
    return;
  }
  if (!taken.label) {
    return;
  }
  const std::shared_ptr<platform::WebView> page = app.webview(*taken.label);
  if (!page) {
    return;
  }
  // The URL is remembered before any reload or hiding, so it is the address the user last saw.
  remember_page(app, *page);
  if (stamp_hidden(app, *taken.origin)) {
    if (Result<void> reloaded = page->reload(); !reloaded) {
      line("cannot reload the page of " + *taken.origin + ": " + reloaded.error());
    }
  }
  if (Result<void> hidden = page->hide(); !hidden) {
    line("cannot hide the page of " + *taken.origin + ": " + hidden.error());
  }
}

void show_start_page(const platform::App& app, const std::optional<std::string>& fragment) {
  hide_visible_page(app);
  set_window_title(app, std::string(config::kProductName));
  const std::string document = platform::app_url("index.html");
  std::string url = document;
  if (fragment) {
    url += "#" + *fragment;
  }
  const std::shared_ptr<platform::WebView> start = app.webview(kStartPage);
  // Only a start page already on index.html is routed by script; any other state, such as a failed
  // read, gets a full navigation.
  if (start && shows_document(*start, document)) {
    // Loading the document again would cost its web process memory at every
    // showing; moving it to the new address and routing does what a load does.
    if (Result<void> routed = start->evaluate(route_script(url)); !routed) {
      line("cannot show the start page: " + routed.error());
    }
  } else {
    // navigate only spawns a task, so the show and focus below can run before this load starts.
    navigate(app, std::string(kStartPage), std::move(url));
  }
  // Without a start page the spawned navigation finds no view and does nothing, and there is
  // nothing to show.
  if (!start) {
    return;
  }
  Result<void> shown = start->show();
  if (shown) {
    shown = start->focus();
  }
  if (!shown) {
    line("cannot show the start page: " + shown.error());
  }
}

void set_window_title(const platform::App& app, const std::string& title) {
  const std::shared_ptr<platform::Window> window = app.window(kMainWindow);
  if (!window) {
    return;
  }
  if (Result<void> set = window->set_title(title); !set) {
    line("cannot set the window title: " + set.error());
  }
}

void remember_page(const platform::App& app, const platform::WebView& page) {
  const std::optional<url::Url> url = current_url(page);
  if (!url) {
    return;
  }
  const ServerList copy = remember_urls(app, {*url});
  if (Result<void> saved = save_list(app, copy); !saved) {
    line("cannot save the last page: " + saved.error());
  }
}

void remember_live_pages(const platform::App& app) {
  // try_state here: with no Pages state there are no pages to record, and this returns quietly.
  const Result<std::shared_ptr<Pages>> pages = app.try_state<Pages>();
  if (!pages) {
    return;
  }
  // Labels are copied under the lock; the web views are asked for their URLs after it is released.
  const std::vector<std::string> labels =
      (*pages)->with_state([](PagesState& state) { return state.live_pages.labels(); });
  std::vector<url::Url> urls;
  for (const std::string& label : labels) {
    if (const std::shared_ptr<platform::WebView> page = app.webview(label)) {
      if (std::optional<url::Url> url = current_url(*page)) {
        urls.push_back(std::move(*url));
      }
    }
  }
  // One lock and one save for all pages, even when the list of URLs is empty.
  const ServerList copy = remember_urls(app, urls);
  if (Result<void> saved = save_list(app, copy); !saved) {
    line("cannot save the last pages: " + saved.error());
  }
}

void close_idle_pages(const platform::App& app) {
  struct Idle {
    std::string origin;
    std::string label;
  };
  // Entries leave the books under the lock, so the pages are already forgotten when their views
  // close, and a later show_server creates them anew.
  const std::vector<Idle> idle = app.state<Pages>()->with_state([](PagesState& state) {
    std::vector<Idle> taken;
    for (std::string& origin : state.live_pages.idle(kIdleLimit)) {
      const auto found = state.live_pages.pages.find(origin);
      std::string label = found->second.label;
      state.live_pages.pages.erase(found);
      taken.push_back(Idle{std::move(origin), std::move(label)});
    }
    return taken;
  });
  for (const Idle& page : idle) {
    const std::shared_ptr<platform::WebView> view = app.webview(page.label);
    // A view that is already gone has nothing to remember or close; its entry is dropped all the
    // same.
    if (!view) {
      continue;
    }
    remember_page(app, *view);
    if (Result<void> closed = view->close(); !closed) {
      line("cannot close the idle page of " + page.origin + ": " + closed.error());
    }
  }
}

void close_failed_page(const platform::App& app, const std::string& label,
                       const platform::LoadFailure& failure) {
  struct Failed {
    std::string origin;
    bool was_visible = false;
  };
  const std::optional<Failed> failed =
      app.state<Pages>()->with_state([&label](PagesState& state) -> std::optional<Failed> {
        // A replaced page has a new label, so a failure reported under the old one matches no
        // entry and is ignored.
        std::optional<std::string> origin = state.live_pages.origin_of_label(label);
        if (!origin) {
          // Closed or replaced since the failure.
          return std::nullopt;
        }
        state.live_pages.pages.erase(*origin);
        const bool was_visible = state.visible == origin;
        if (was_visible) {
          state.visible.reset();
        }
        return Failed{std::move(*origin), was_visible};
      });
  if (!failed) {
    return;
  }
  // A stopped engine process is told apart from a load failure, which names the URL that failed.
  if (failure.stopped) {
    line("the page of " + failed->origin + " stopped: " + failure.reason);
  } else {
    line("cannot load " + failure.url + ": " + failure.reason);
  }
  if (const std::shared_ptr<platform::WebView> view = app.webview(label)) {
    if (Result<void> closed = view->close(); !closed) {
      line("cannot close the page of " + failed->origin + ": " + closed.error());
    }
  }
  // visible was cleared above, so show_start_page's hide step hides only the start page before
  // routing and showing it.
  if (failed->was_visible) {
    show_start_page(app, std::nullopt);
  }
}

}  // namespace varnel::desktop
