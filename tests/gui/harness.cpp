/*
 * Helpers that let GUI tests drive the real GTK main loop and WebKit views inside the test
 * process. They cover a throwaway home directory with its environment variables, loops that
 * iterate the default main context until a condition holds or a deadline passes, and a JavaScript
 * runner whose result comes back through JSON. There are also synthetic key events, menu lookups
 * over GTK's list of toplevels, and watchers for navigation decisions, store saves and load
 * starts. The blocking helpers iterate the default context, so they belong on the thread that owns
 * it. The watchers connect in their constructors and let go in their destructors; PolicyWatch
 * needs its view to outlive it, while LoadCount keeps a reference of its own.
 */
#include "harness.hpp"

#include <glib.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "platform/gobject.hpp"

namespace gui_test {

namespace fs = std::filesystem;

TempHome::TempHome() {
  // mkdtemp rewrites the six trailing X's in place, which is why the string's own buffer is
  // passed; if it fails, the test is marked failed but construction goes on with the pattern
  // unchanged.
  std::string pattern = (fs::temp_directory_path() / "varnel-gui-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary directory";
  }
  // Taken after mkdtemp has rewritten the buffer, so root_ names the directory that was made.
  root_ = pattern;
  // The data home is root/"share"; it is made up front so that code writing under XDG_DATA_HOME
  // finds it in place.
  fs::create_directories(data_home());
  // The overwrite flag replaces whatever the environment held; the destructor restores none of
  // these variables.
  setenv("HOME", root_.c_str(), 1);
  setenv("XDG_DATA_HOME", data_home().c_str(), 1);
  // The cache and the settings (the download directory among them) are
  // HOME's, not those of whoever runs the tests.
  unsetenv("XDG_CACHE_HOME");
  unsetenv("XDG_CONFIG_HOME");
}

TempHome::~TempHome() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  fs::remove_all(root_, ignored);
}

bool pump_until(const std::function<bool()>& done, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // Wakes the loop now and then so that the condition is looked at again.
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // Checked once before any iteration, so a condition that already holds returns at once.
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < end) {
    // A blocking iteration waits for some source to be ready; the 20 ms tick makes it return at
    // least that often, so the deadline is looked at even on an idle loop (about 3000 wakeups over
    // 60 s).
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  // Without the removal, each call would leave a timeout firing in the default context for good.
  g_source_remove(tick);
  return held;
}

void pump_pending() {
  // Non-blocking: the loop stops as soon as nothing is ready, and the cap of 1000 keeps a source
  // that always re-arms from holding it forever.
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

nlohmann::json run_js(WebKitWebView* view, const std::string& body) {
  // Outcome lives on this stack frame and the callback writes into it through a pointer, so run_js
  // must not return before done is set.
  struct Outcome {
    bool done = false;
    std::optional<std::string> text;
    std::string error;
  } outcome;
  // The async wrapper lets the body use await and return; undefined becomes null because
  // JSON.stringify(undefined) gives no text. For example, a body of "return 1+1;" yields the
  // string "2", parsed into the JSON number 2.
  const std::string wrapped = "const value = await (async () => {\n" + body +
                              "\n})();\nreturn JSON.stringify(value === undefined ? null : value);";
  // The call passes the body NUL-terminated, with no arguments, no named world, no source URI and
  // no cancellable.
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* outcome = static_cast<Outcome*>(data);
        GError* error = nullptr;
        varnel::platform::GPtr<JSCValue> value(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                  &error));
        // A thrown error or a rejected promise finishes with no value; its message is kept in
        // error.
        if (!value) {
          outcome->error = varnel::platform::take_message(error);
        } else {
          varnel::platform::GCharPtr text(jsc_value_to_string(value.get()));
          // The "null" fallback keeps text holding parseable JSON.
          outcome->text = text ? text.get() : "null";
        }
        outcome->done = true;
      },
      &outcome);
  // The default deadline of 60 s applies.
  if (!pump_until([&] { return outcome.done; })) {
    ADD_FAILURE() << "the script never finished: " << body;
    // The callback still holds the outcome: keep pumping until it lands.
    pump_until([&] { return outcome.done; }, std::chrono::seconds(600));
    // This has the same shape as a thrown error, so callers treat a hang like any other script
    // failure.
    return {{"js_error", "never finished"}};
  }
  if (!outcome.text) {
    return {{"js_error", outcome.error}};
  }
  // The wrapper's stringify is what makes the text valid JSON for parse.
  return nlohmann::json::parse(*outcome.text);
}

bool wait_loaded(WebKitWebView* view, const std::string& url) {
  // The view's own flags may still describe the previous document for a
  // moment after a load was asked for, so the document itself confirms.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    const bool settled = pump_until([&] {
      const char* uri = webkit_web_view_get_uri(view);
      return uri != nullptr && url == uri && !webkit_web_view_is_loading(view);
    });
    // A js_error result never equals this array, so a failed script just leads to another pass.
    if (settled && run_js(view, "return [location.href, document.readyState];") ==
                       nlohmann::json::array({url, "complete"})) {
      return true;
    }
    // Pending events are drained before the flags are read again.
    pump_pending();
  }
  return false;
}

namespace {

// Frees events from gdk_event_new at scope exit, which also drops the window reference each event
// holds.
struct EventFree {
  void operator()(GdkEvent* event) const { gdk_event_free(event); }
};
using EventPtr = std::unique_ptr<GdkEvent, EventFree>;

}  // namespace

// Keeps only the lines that are neither empty nor shaped like a GLib log line. For example,
// "(test:42): dbind-WARNING **: x" is dropped and "boom" is kept as "boom\n", so an empty result
// means nothing else was written.
std::string program_errors(const std::string& captured) {
  std::istringstream lines(captured);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    // "** (WebKitWebProcess:123): WARNING **: ..." or "(test:123):
    // dbind-WARNING **: ...", after an empty line.
    const bool logged = (line.starts_with("** (") || line.starts_with("(")) &&
                        line.find(" **: ") != std::string::npos;
    if (!line.empty() && !logged) {
      kept += line + "\n";
    }
  }
  return kept;
}

void press_key(GtkWidget* widget, unsigned keyval, unsigned modifiers) {
  // Key events are addressed to the toplevel's GdkWindow, so the toplevel must already be
  // realized.
  GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(widget));
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  GdkKeymapKey* found = nullptr;
  gint count = 0;
  // Finds the hardware keycodes that produce keyval in the current keymap; the first entry is
  // used, and with none the code is 0 while the keyval is still sent.
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &found, &count);
  const std::unique_ptr<GdkKeymapKey, varnel::platform::GFreeDeleter> keys(found);
  const guint16 code = count > 0 ? keys.get()[0].keycode : 0;
  for (const GdkEventType kind : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    EventPtr event(gdk_event_new(kind));
    // The reference is needed because freeing the event unrefs its window; without it, each event
    // would take one of the window's references away.
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.state = static_cast<GdkModifierType>(modifiers);
    event->key.hardware_keycode = code;
    gdk_event_set_device(event.get(), keyboard);
    // The event is handled before this returns, so the press and then the release are delivered in
    // order without a loop iteration.
    gtk_main_do_event(event.get());
  }
}

namespace {

struct ListFree {
  void operator()(GList* list) const { g_list_free(list); }
};

}  // namespace

std::vector<GtkMenu*> menus(bool shown_only) {
  std::vector<GtkMenu*> found;
  // Only the list's links are freed; the windows belong to GTK.
  const std::unique_ptr<GList, ListFree> toplevels(gtk_window_list_toplevels());
  for (GList* at = toplevels.get(); at != nullptr; at = at->next) {
    // A GTK menu sits alone in a pop-up toplevel, so only toplevels whose child is a GtkMenu
    // count.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(at->data));
    if (child != nullptr && GTK_IS_MENU(child) &&
        (!shown_only || gtk_widget_get_visible(GTK_WIDGET(at->data)))) {
      found.push_back(GTK_MENU(child));
    }
  }
  return found;
}

std::vector<GtkWidget*> menu_entries(GtkMenu* menu) {
  std::vector<GtkWidget*> found;
  // The pointers are borrowed; they stay valid only while the menu holds its children.
  const std::unique_ptr<GList, ListFree> children(gtk_container_get_children(GTK_CONTAINER(menu)));
  for (GList* at = children.get(); at != nullptr; at = at->next) {
    found.push_back(GTK_WIDGET(at->data));
  }
  return found;
}

namespace {

guint decide_policy_signal() {
  return g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
}

}  // namespace

// The emission hook runs before any handler, so it sees decisions that the
// shell's handler ends; a handler of ours, connected after the shell's, runs
// only when the shell let the navigation through.
PolicyWatch::PolicyWatch(WebKitWebView* view) : view_(view) {
  // Detail 0 makes the hook fire for every decide-policy emission on any web view; the check below
  // keeps this view's navigation decisions only.
  hook_ = g_signal_add_emission_hook(
      decide_policy_signal(), 0,
      [](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
        auto* self = static_cast<PolicyWatch*>(data);
        // params follow the signal's argument order: instance, decision, decision type.
        if (g_value_get_object(&params[0]) == self->view_ &&
            g_value_get_enum(&params[2]) == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
          self->asked_.push_back(url_of(g_value_get_object(&params[1])));
        }
        // TRUE keeps the hook installed; FALSE would remove it after the first emission.
        return TRUE;
      },
      this, nullptr);
  handler_ =
      g_signal_connect(view, "decide-policy",
                       G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) -> gboolean {
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                           static_cast<PolicyWatch*>(data)->passed_.push_back(url_of(decision));
                         }
                         // FALSE leaves the decision to later handlers and the default, so the
                         // watch changes nothing the view does.
                         return FALSE;
                       }),
                       this);
}

PolicyWatch::~PolicyWatch() {
  // Both must go before the watch is destroyed, since the hook and the handler carry this as their
  // data pointer.
  g_signal_remove_emission_hook(decide_policy_signal(), hook_);
  g_signal_handler_disconnect(view_, handler_);
}

// The decision must be a navigation decision; both callers pass one only for that type. The result
// is empty when there is no request or URI.
std::string PolicyWatch::url_of(void* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// Repeats are kept in the vectors; the search answers only whether the exact URL appeared.
bool PolicyWatch::asked(const std::string& url) const {
  return std::find(asked_.begin(), asked_.end(), url) != asked_.end();
}

bool PolicyWatch::passed(const std::string& url) const {
  return std::find(passed_.begin(), passed_.end(), url) != passed_.end();
}

void RecordingOpener::open_url(std::string url, Done done) {
  {
    std::lock_guard lock(mutex_);
    // Under the lock because open_url may be called from any thread; urls() copies under the same
    // lock.
    urls_.push_back(std::move(url));
  }
  // done runs right away on the caller's thread, outside the lock and after the URL was recorded,
  // so urls() read inside done already holds it.
  done(varnel::Result<void>());
}

std::vector<std::string> RecordingOpener::urls() const {
  std::lock_guard lock(mutex_);
  return urls_;
}

// Non-blocking so take() can drain without waiting; the watch covers creations directly in dir.
SaveWatch::SaveWatch(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
}

SaveWatch::~SaveWatch() {
  close(fd_);
}

int SaveWatch::take() {
  // Aligned for inotify_event so that each record can be cast in place; records vary in length, a
  // header plus a padded name.
  alignas(inotify_event) std::array<char, 4096> buffer;
  ssize_t length;
  // Reads until no data is left (-1 with the non-blocking descriptor); each read returns whole
  // records.
  while ((length = read(fd_, buffer.data(), buffer.size())) > 0) {
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      // Each save's temporary file has a name of its own, so its creation is never merged with
      // another and counts once per save.
      if (event->len > 0 && std::string(event->name).starts_with(".servers.json.")) {
        ++count_;
      }
      // len includes the name's padding, so this lands on the next record's header.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  // Hands back the total and resets it: with three saves in between, two calls give 3 then 0.
  return std::exchange(count_, 0);
}

// Holds the view, so that the handler can be let go even after it closed
// (a closed view has dropped its handlers already).
LoadCount::LoadCount(WebKitWebView* view) : view_(WEBKIT_WEB_VIEW(g_object_ref(view))) {
  // Only WEBKIT_LOAD_STARTED counts, so one navigation with its commit and finish adds one.
  handler_ = g_signal_connect(view_, "load-changed",
                              G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                                if (event == WEBKIT_LOAD_STARTED) {
                                  ++static_cast<LoadCount*>(data)->started;
                                }
                              }),
                              this);
}

LoadCount::~LoadCount() {
  // A view closed meanwhile has let go of its handlers.
  if (g_signal_handler_is_connected(view_, handler_)) {
    g_signal_handler_disconnect(view_, handler_);
  }
  // Drops the constructor's reference; the view may be finalized after this.
  g_object_unref(view_);
}

}  // namespace gui_test
