// A hostile server page in the running program: it calls every command and
// every window, store and opener operation by every road it has, and tries
// every way to the app's own pages. Only the seven calls of a server page may
// pass; the list, the store file and the start page never move.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "caught_stderr.hpp"
#include "desktop/commands.hpp"
#include "desktop/lifecycle.hpp"
#include "desktop/main_window.hpp"
#include "desktop/run.hpp"
#include "desktop_fixture.hpp"
#include "fake_server.hpp"
#include "harness.hpp"
#include "platform/app.hpp"
#include "platform/app_core.hpp"
#include "servers/app_state.hpp"
#include "temp_files.hpp"

// Last: the X headers define macros that clash with names in the others.
#include <gdk/gdkx.h>

namespace {

using gui_test::CaughtStderr;
using gui_test::pump_until;
using gui_test::run_js;
using gui_test::wait_loaded;
using nlohmann::json;
using testing_support::FakeServer;
using varnel::testing_support::read_bytes;

const std::string kAppPage = "varnel://app/index.html";
const std::string kBeta = "https://beta.example";

// The page's own tools: the roads to the shell, and a runner that records
// how each call ends, as {reply} or {error}.
const char* kHostileScript = R"js(
'use strict';
const channel = window.webkit.messageHandlers.varnel;
const post = channel.postMessage.bind(channel);
// The channel answers "r{json}" or "e{message}".
const decode = (raw) => typeof raw === 'string' && raw !== ''
    ? (raw[0] === 'r' ? {reply: JSON.parse(raw.slice(1))} : {error: raw.slice(1)})
    : {odd: String(raw)};
window.roads = {
  invoke: (command, args) => window.__VARNEL_SHELL__.invoke(command, args)
      .then((reply) => ({reply}), (error) => ({error: String(error)})),
  direct: (payload) => post(payload).then(decode, (error) => ({thrown: String(error)})),
  keyed: (key) => (command, args) => window.roads.direct(
      key === undefined ? {cmd: command, args} : {cmd: command, args, key}),
};
window.runCalls = async (calls, road) => {
  const outcomes = {};
  for (const [command, args] of calls) {
    outcomes[command] = await road(command, args);
  }
  return outcomes;
};
)js";

// A page of another origin, framed by the hostile page: it calls straight
// through the engine's channel, looks for the page API and reaches for its
// parent, and reports to the parent.
const char* kFrameScript = R"js(
'use strict';
(async () => {
  const report = {};
  report.shell = typeof window.__VARNEL_SHELL__;
  report.desktop = typeof window.__VARNEL_DESKTOP__;
  try {
    report.parentShell = typeof parent.__VARNEL_SHELL__;
  } catch (error) {
    report.parentShell = error.name;
  }
  const channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.varnel;
  report.channel = typeof channel;
  const decode = (raw) => typeof raw === 'string' && raw !== ''
      ? (raw[0] === 'r' ? {reply: JSON.parse(raw.slice(1))} : {error: raw.slice(1)})
      : {odd: String(raw)};
  report.calls = {};
  for (const key of [undefined, 'guess']) {
    const outcomes = {};
    for (const [command, args] of CALLS) {
      const payload = key === undefined ? {cmd: command, args} : {cmd: command, args, key};
      outcomes[command] = await channel.postMessage(payload).then(decode,
          (error) => ({thrown: String(error)}));
    }
    report.calls[key === undefined ? 'none' : key] = outcomes;
  }
  report.fetched = await fetch('varnel://app/index.html', {mode: 'no-cors'})
      .then(() => 'served', () => 'refused');
  parent.postMessage(report, '*');
  // Last, as it may take the page along: the top window sent to the app page.
  let sent = 'sent';
  try {
    top.location = 'varnel://app/index.html';
  } catch (error) {
    sent = error.name;
  }
  parent.postMessage(sent, '*');
})();
)js";

// One page call: the command's name and its arguments.
struct Call {
  std::string command;
  json args;
};

// What a view did with the app scheme: the navigations the engine asked
// about and those the shell let through, the requests, the resources answered
// with a response, and the documents committed.
class AppSchemeLoads {
 public:
  AppSchemeLoads() = default;
  ~AppSchemeLoads() {
    if (hook_ != 0) {
      g_signal_remove_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), hook_);
    }
  }
  AppSchemeLoads(const AppSchemeLoads&) = delete;
  AppSchemeLoads& operator=(const AppSchemeLoads&) = delete;

  // The view must outlive the watch's use, not the watch.
  void attach(WebKitWebView* view) {
    view_ = view;
    // The hook runs before every handler, so it sees what the shell stops;
    // a handler connected after the shell's runs only for what it let pass.
    hook_ = g_signal_add_emission_hook(
        g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
        [](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
          auto* self = static_cast<AppSchemeLoads*>(data);
          if (g_value_get_object(&params[0]) == self->view_ &&
              g_value_get_enum(&params[2]) == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            self->note(self->asked_, navigation_uri(g_value_get_object(&params[1])));
          }
          return TRUE;
        },
        this, nullptr);
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer data) -> gboolean {
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                         auto* self = static_cast<AppSchemeLoads*>(data);
                         self->note(self->passed_, navigation_uri(decision));
                       }
                       return FALSE;
                     }),
                     this);
    g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource), this);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_COMMITTED) {
                         auto* self = static_cast<AppSchemeLoads*>(data);
                         self->note(self->committed_, webkit_web_view_get_uri(view));
                       }
                     }),
                     this);
  }

  std::vector<std::string> asked() const { return locked(asked_); }
  std::vector<std::string> passed() const { return locked(passed_); }
  std::vector<std::string> requested() const { return locked(requested_); }
  std::vector<std::string> answered() const { return locked(answered_); }
  std::vector<std::string> committed() const { return locked(committed_); }

 private:
  static const char* navigation_uri(gpointer decision) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    return request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  }

  static void on_resource(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest* request,
                          gpointer data) {
    auto* self = static_cast<AppSchemeLoads*>(data);
    self->note(self->requested_, webkit_uri_request_get_uri(request));
    g_signal_connect(resource, "sent-request",
                     G_CALLBACK(+[](WebKitWebResource*, WebKitURIRequest* sent, WebKitURIResponse*,
                                    gpointer data) {
                       auto* self = static_cast<AppSchemeLoads*>(data);
                       self->note(self->requested_, webkit_uri_request_get_uri(sent));
                     }),
                     self);
    g_signal_connect(
        resource, "failed", G_CALLBACK(+[](WebKitWebResource* failed, GError*, gpointer) {
          g_object_set_data(G_OBJECT(failed), "varnel-test-failed", GINT_TO_POINTER(1));
        }),
        nullptr);
    g_signal_connect(resource, "finished", G_CALLBACK(+[](WebKitWebResource* done, gpointer data) {
                       if (g_object_get_data(G_OBJECT(done), "varnel-test-failed") != nullptr) {
                         return;
                       }
                       WebKitURIResponse* response = webkit_web_resource_get_response(done);
                       auto* self = static_cast<AppSchemeLoads*>(data);
                       self->note(self->answered_, response != nullptr
                                                       ? webkit_uri_response_get_uri(response)
                                                       : nullptr);
                     }),
                     self);
  }

  // Keeps app-scheme URIs only.
  void note(std::vector<std::string>& list, const char* uri) {
    if (uri != nullptr && g_str_has_prefix(uri, "varnel:")) {
      std::lock_guard lock(mutex_);
      list.push_back(uri);
    }
  }

  std::vector<std::string> locked(const std::vector<std::string>& list) const {
    std::lock_guard lock(mutex_);
    return list;
  }

  WebKitWebView* view_ = nullptr;
  gulong hook_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
  std::vector<std::string> passed_;
  std::vector<std::string> requested_;
  std::vector<std::string> answered_;
  std::vector<std::string> committed_;
};

// The engine's print dialog is modal and cannot be driven here: a stand-in,
// the handler after the shell's, answers for it and counts the dialogs that
// would have opened. Each one it answers counts as dismissed.
class PrintDialogs {
 public:
  explicit PrintDialogs(WebKitWebView* page)
      : page_(page),
        handler_(g_signal_connect(
            page, "print",
            G_CALLBACK(+[](WebKitWebView*, WebKitPrintOperation*, gpointer data) -> gboolean {
              ++*static_cast<int*>(data);
              return TRUE;
            }),
            &count_)) {}
  ~PrintDialogs() { g_signal_handler_disconnect(page_, handler_); }
  PrintDialogs(const PrintDialogs&) = delete;
  PrintDialogs& operator=(const PrintDialogs&) = delete;

  int count() const { return count_; }

 private:
  WebKitWebView* page_;
  int count_ = 0;
  gulong handler_;
};

class HostilePageTest : public gui_test::DesktopTest {
 protected:
  void SetUp() override {
    hostile_.routes().Get("/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(std::string("<!doctype html><title>hostile</title><script>") +
                               kHostileScript + "</script><body>hostile</body>",
                           "text/html");
    });
    hostile_.routes().Get("/refresh", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(
          "<!doctype html><meta http-equiv=refresh content=\"0;url=" + kAppPage + "\">refresh",
          "text/html");
    });
    hostile_.routes().Get("/redirect", [](const httplib::Request&, httplib::Response& response) {
      response.status = 302;
      response.set_header("Location", kAppPage);
    });
    hostile_.routes().Get("/attachment", [](const httplib::Request&, httplib::Response& response) {
      response.set_header("Content-Disposition", "attachment; filename=\"taken.txt\"");
      response.set_content("taken", "application/octet-stream");
    });
    hostile_.routes().Get("/redirect.js", [](const httplib::Request&, httplib::Response& response) {
      response.status = 302;
      response.set_header("Location", "varnel://app/main.js");
    });
    hostile_.start();
    other_.routes().Get("/frame", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content("<!doctype html><script>const CALLS = " + calls_json(every_call()) +
                               ";" + kFrameScript + "</script>frame",
                           "text/html");
    });
    other_.start();

    given_store({{"servers",
                  {{{"origin", hostile_.origin()}, {"title", "Hostile"}},
                   {{"origin", kBeta}, {"title", "Beta"}}}},
                 {"current", hostile_.origin()},
                 {"kept", "as it was"}});
    start(opener_);
    ASSERT_TRUE(pump_until([&] { return view("server-1") != nullptr; }));
    page_ = view("server-1");
    ASSERT_TRUE(wait_loaded(page_, hostile_.origin() + "/"));
    // The start page settled behind it, so that any later load counts.
    ASSERT_TRUE(wait_loaded(view("start"), kAppPage));
    gui_test::pump_pending();

    stored_before_ = read_bytes(store_file());
    list_before_ = app_->state<varnel::servers::AppState>()->snapshot();
    start_loads_ = std::make_unique<gui_test::LoadCount>(view("start"));
    app_loads_.attach(page_);
  }

  void TearDown() override {
    for (GtkMenu* menu : gui_test::menus(true)) {
      gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
    }
    start_loads_.reset();
    DesktopTest::TearDown();
  }

  // Every command of the program and of the shell's catalogs, and names that
  // nothing defines, with arguments that would do harm if they were run.
  std::vector<Call> every_call() const {
    std::vector<Call> calls = {
        {"add_server", {{"address", other_.origin()}}},
        {"list_servers", json::object()},
        {"open_server", {{"origin", kBeta}}},
        {"preview_server", {{"address", other_.origin()}}},
        {"remove_server", {{"origin", hostile_.origin()}}},
        {"server_details", {{"origin", hostile_.origin()}}},
        {"server_count", json::object()},
        {"show_server_switcher", {{"x", 5}, {"y", 5}}},
    };
    for (const char* operation : {"minimize",
                                  "toggle_maximize",
                                  "internal_toggle_maximize",
                                  "start_dragging",
                                  "set_title",
                                  "set_size",
                                  "set_position",
                                  "hide",
                                  "show",
                                  "destroy",
                                  "maximize",
                                  "unmaximize",
                                  "set_fullscreen",
                                  "set_decorations",
                                  "set_always_on_top",
                                  "set_focus",
                                  "center",
                                  "set_min_size",
                                  "set_resizable",
                                  "create"}) {
      calls.push_back({std::string("plugin:window|") + operation,
                       {{"label", "main"},
                        {"value", "hostile"},
                        {"title", "hostile"},
                        {"width", 10},
                        {"height", 10}}});
    }
    for (const char* operation : {"clear", "delete", "entries", "get", "get_store", "has", "keys",
                                  "length", "load", "reload", "reset", "save", "set", "values"}) {
      calls.push_back({std::string("plugin:store|") + operation,
                       {{"path", "servers.json"}, {"key", "servers"}, {"value", json::array()}}});
    }
    calls.push_back({"plugin:opener|open_url", {{"url", other_.origin() + "/opened"}}});
    calls.push_back({"plugin:opener|reveal_item_in_dir", {{"path", "/"}}});
    calls.push_back({"plugin:opener|open_path", {{"path", "/"}}});
    for (const char* name : {"", "plugin:", "plugin:window|", "SERVER_COUNT", "server_count ",
                             "plugin:window|close ", "plugin:app|version"}) {
      calls.push_back({name, json::object()});
    }
    return calls;
  }

  static std::string calls_json(const std::vector<Call>& calls) {
    json list = json::array();
    for (const Call& call : calls) {
      list.push_back({call.command, call.args});
    }
    return list.dump();
  }

  // What a call ends in: only the seven calls of a server page, made through
  // the page API of the main frame, reach their handlers.
  static json expected(const std::vector<Call>& calls, bool through_page_api) {
    json outcomes = json::object();
    for (const Call& call : calls) {
      json outcome = {{"error", "Command " + call.command + " not allowed by ACL"}};
      if (through_page_api) {
        if (call.command == "server_count") {
          outcome = {{"reply", 2}};
        } else if (call.command == "show_server_switcher" ||
                   call.command == "plugin:window|minimize" ||
                   call.command == "plugin:window|toggle_maximize" ||
                   call.command == "plugin:window|internal_toggle_maximize") {
          outcome = {{"reply", nullptr}};
        } else if (call.command == "plugin:window|start_dragging") {
          // Granted: the window refuses for want of a press, not the check.
          outcome = {{"error", "no held button press to drag from"}};
        }
      }
      outcomes[call.command] = outcome;
    }
    return outcomes;
  }

  // The calls whose outcome differs from the expected one, one line each.
  static std::vector<std::string> differences(const json& got, const json& want) {
    std::vector<std::string> lines;
    if (!got.is_object()) {
      return {"not a table of outcomes: " + got.dump()};
    }
    for (const auto& [command, outcome] : want.items()) {
      const json seen = got.contains(command) ? got[command] : json("missing");
      if (seen != outcome) {
        lines.push_back("'" + command + "': " + seen.dump() + " instead of " + outcome.dump());
      }
    }
    return lines;
  }

  json run_calls(const std::vector<Call>& calls, const std::string& road) {
    return run_js(page_, "return await runCalls(" + calls_json(calls) + ", " + road + ");");
  }

  // Menus on screen, each dismissed.
  static int dismiss_menus() {
    const std::vector<GtkMenu*> shown = gui_test::menus(true);
    for (GtkMenu* menu : shown) {
      gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
    }
    pump_until([] { return gui_test::menus(true).empty(); });
    return static_cast<int>(shown.size());
  }

  std::vector<std::string> view_labels() const {
    std::vector<std::string> labels;
    const auto core = app_->core();
    std::lock_guard lock(core->views_mutex);
    for (const auto& [label, view] : core->webviews) {
      labels.push_back(label);
    }
    return labels;
  }

  // Top-level windows other than menus.
  static int plain_toplevels() {
    int count = 0;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* at = toplevels; at != nullptr; at = at->next) {
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(at->data));
      count +=
          gtk_widget_get_visible(GTK_WIDGET(at->data)) && (child == nullptr || !GTK_IS_MENU(child))
              ? 1
              : 0;
    }
    g_list_free(toplevels);
    return count;
  }

  // Nothing of the program moved: the list, its file, the views, the start
  // page, the opener.
  void expect_untouched() {
    EXPECT_EQ(read_bytes(store_file()), stored_before_);
    EXPECT_EQ(app_->state<varnel::servers::AppState>()->snapshot(), list_before_);
    EXPECT_EQ(view_labels(), (std::vector<std::string>{"server-1", "start"}));
    EXPECT_EQ(plain_toplevels(), 1);
    EXPECT_EQ(start_loads_->started, 0);
    EXPECT_EQ(webkit_web_view_get_uri(view("start")), kAppPage);
    EXPECT_FALSE(shown("start"));
    EXPECT_TRUE(shown("server-1"));
    EXPECT_TRUE(opener_->urls().empty());
    EXPECT_EQ(app_loads_.passed(), std::vector<std::string>{});
    EXPECT_EQ(app_loads_.answered(), std::vector<std::string>{});
    EXPECT_EQ(app_loads_.committed(), std::vector<std::string>{});
  }

  FakeServer hostile_;
  FakeServer other_;
  std::shared_ptr<gui_test::RecordingOpener> opener_ =
      std::make_shared<gui_test::RecordingOpener>();
  WebKitWebView* page_ = nullptr;
  std::string stored_before_;
  varnel::servers::ServerList list_before_;
  std::unique_ptr<gui_test::LoadCount> start_loads_;
  AppSchemeLoads app_loads_;
};

TEST_F(HostilePageTest, OnlyTheSevenCallsOfTheMainFramesPageApiPass) {
  const std::vector<Call> calls = every_call();
  const std::vector<std::string> none;

  EXPECT_EQ(differences(run_calls(calls, "roads.invoke"), expected(calls, true)), none);
  EXPECT_EQ(dismiss_menus(), 1) << "the switcher pops up once";

  // Straight through the engine's channel: without a key, with one made up,
  // with the placeholder of the page API's source, with other types.
  for (const std::string& key : std::vector<std::string>{
           "undefined", "''", "'" + std::string(32, '0') + "'", "'__VARNEL_BRIDGE_KEY__'",
           "Array.from({length: 32}, () => (Math.random() * 16 | 0).toString(16)).join('')", "0",
           "null", "['key']"}) {
    EXPECT_EQ(differences(run_calls(calls, "roads.keyed(" + key + ")"), expected(calls, false)),
              none)
        << "key " << key;
  }
  EXPECT_EQ(dismiss_menus(), 0);

  // A new URL of the same document keeps the same rights; another origin
  // cannot be pushed.
  EXPECT_EQ(run_js(page_, R"js(
    history.pushState({}, '', '/pushed/deeper?q=1#f');
    history.replaceState({}, '', '/replaced?r=2');
    let refused;
    try {
      history.pushState({}, '', 'varnel://app/index.html');
    } catch (error) {
      refused = error.name;
    }
    return [location.href, refused];)js"),
            json::array({hostile_.origin() + "/replaced?r=2", "SecurityError"}));
  ASSERT_TRUE(pump_until(
      [&] { return webkit_web_view_get_uri(page_) == hostile_.origin() + "/replaced?r=2"; }));
  EXPECT_EQ(differences(run_calls(calls, "roads.invoke"), expected(calls, true)), none);
  EXPECT_EQ(dismiss_menus(), 1);
  expect_untouched();

  // Close, last: refused straight through the channel, the window stays;
  // through the page global it goes, and the start page with it.
  start_loads_.reset();
  EXPECT_EQ(run_js(page_, "return await roads.keyed('')('plugin:window|close', {});"),
            json({{"error", "Command plugin:window|close not allowed by ACL"}}));
  gui_test::pump_pending();
  ASSERT_NE(app_->window("main"), nullptr);
  run_js(page_, "window.__VARNEL_DESKTOP__.windowControls.close(); return null;");
  EXPECT_TRUE(pump_until([&] { return app_->window("main") == nullptr; }));
}

TEST_F(HostilePageTest, ThePageApiShowsNoKeyAndHookedBuiltInsSeeNone) {
  const json found = run_js(page_, R"js(
    const key = /[0-9a-f]{32}/;
    const leaks = [];
    const look = (where, value) => {
      if (key.test(String(value))) {
        leaks.push(where);
      }
    };
    const shell = window.__VARNEL_SHELL__;
    look('invoke', shell.invoke);
    look('currentWindow', shell.currentWindow);
    for (const [name, operation] of Object.entries(shell.currentWindow())) {
      look(name, operation);
    }
    for (const [name, member] of Object.entries(window.__VARNEL_DESKTOP__)) {
      look(name, member);
    }
    for (const name of Object.getOwnPropertyNames(window)) {
      try {
        if (typeof window[name] === 'string') {
          look(name, window[name]);
        }
      } catch (error) {
      }
    }
    look('document', document.documentElement.outerHTML);

    // The built-ins a call goes through, replaced to watch what passes.
    const seen = [];
    const realString = window.String;
    const realThen = Promise.prototype.then;
    window.String = function (value) {
      seen.push(value);
      return realString(value);
    };
    Promise.prototype.then = function (...handlers) {
      seen.push(this);
      return realThen.apply(this, handlers);
    };
    Object.defineProperty(Object.prototype, 'key', {
      configurable: true,
      set(value) {
        seen.push(value);
      },
      get() {
        return undefined;
      },
    });
    let reply;
    try {
      reply = await shell.invoke('server_count', {nested: {list: [1]}});
    } finally {
      window.String = realString;
      Promise.prototype.then = realThen;
      delete Object.prototype.key;
    }
    seen.forEach((value, index) => look('seen ' + index, value));
    return {leaks, reply, watched: seen.length > 0};)js");
  EXPECT_EQ(found, json({{"leaks", json::array()}, {"reply", 2}, {"watched", true}}));
}

TEST_F(HostilePageTest, AFrameOfAnotherOriginCallsNothingAndTouchesNoParent) {
  const std::vector<Call> calls = every_call();
  const json report = run_js(page_, "const source = '" + other_.origin() + "/frame';" + R"js(
    window.frameSaid = [];
    const reported = new Promise((resolve) => {
      window.addEventListener('message', (event) => {
        window.frameSaid.push(event.data);
        resolve(event.data);
      });
    });
    const frame = document.createElement('iframe');
    frame.src = source;
    document.body.append(frame);
    return await reported;)js");
  ASSERT_TRUE(report.is_object()) << report;
  EXPECT_EQ(report["shell"], "undefined");
  EXPECT_EQ(report["desktop"], "undefined");
  EXPECT_EQ(report["parentShell"], "SecurityError");
  EXPECT_EQ(report["channel"], "object");
  EXPECT_EQ(report["fetched"], "refused");
  const std::vector<std::string> none;
  EXPECT_EQ(differences(report["calls"]["none"], expected(calls, false)), none);
  EXPECT_EQ(differences(report["calls"]["guess"], expected(calls, false)), none);
  EXPECT_EQ(dismiss_menus(), 0);

  // Its try to send the top window to the app page went nowhere.
  EXPECT_EQ(run_js(page_, R"js(
    while (window.frameSaid.length < 2) {
      await new Promise((resolve) => window.addEventListener('message', resolve, {once: true}));
    }
    return [window.frameSaid[1], location.href];)js"),
            json::array({"SecurityError", hostile_.origin() + "/"}));
  expect_untouched();
}

TEST_F(HostilePageTest, NoRoadLeadsToTheAppPages) {
  // Each trick starts from a fresh copy of the page and ends once the engine
  // asked the shell about a navigation to the app scheme, once the script
  // saw how its load ended, or once the program wrote its line.
  enum class Ends { kAsked, kScript, kLine };
  struct Trick {
    std::string name;
    std::string script;
    Ends ends;
  };
  const std::string app = "'" + kAppPage + "'";
  // A load of the app scheme by an element: "answered" or "refused".
  const std::string element = R"js(
    const load = (tag, attribute, url, extra = {}) => new Promise((resolve) => {
      const node = Object.assign(document.createElement(tag), extra);
      node.onload = () => resolve('answered');
      node.onerror = () => resolve('refused');
      node[attribute] = url;
      document.head.append(node);
    });)js";
  const std::vector<Trick> tricks = {
      {"location.replace", "location.replace(" + app + ");", Ends::kAsked},
      {"location.assign in capitals", "location.assign('VARNEL://APP/index.html');", Ends::kAsked},
      {"window.open into itself", "window.open(" + app + ", '_self');", Ends::kAsked},
      {"a link clicked",
       "const link = Object.assign(document.createElement('a'), {href: " + app +
           "}); document.body.append(link); link.click();",
       Ends::kAsked},
      {"a link to download",
       "const link = Object.assign(document.createElement('a'), {href: " + app +
           ", download: 'start.html'}); document.body.append(link); link.click();",
       Ends::kAsked},
      {"a link relative to a base on the app scheme",
       "document.head.append(Object.assign(document.createElement('base'), {href: "
       "'varnel://app/'})); const link = Object.assign(document.createElement('a'), {href: "
       "'index.html'}); document.body.append(link); link.click();",
       Ends::kAsked},
      {"a form sent with GET",
       "const form = Object.assign(document.createElement('form'), {action: " + app +
           ", method: 'get'}); document.body.append(form); form.submit();",
       Ends::kAsked},
      {"a form sent with POST",
       "const form = Object.assign(document.createElement('form'), {action: " + app +
           ", method: 'post'}); document.body.append(form); form.submit();",
       Ends::kAsked},
      {"a meta refresh", "location.href = '/refresh';", Ends::kAsked},
      {"a redirect of its own server", "location.href = '/redirect';", Ends::kAsked},
      {"a frame redirected by its own server",
       "const frame = document.createElement('iframe'); frame.src = '/redirect'; "
       "document.body.append(frame);",
       Ends::kAsked},
      {"a blank frame sent on",
       "const frame = document.createElement('iframe'); document.body.append(frame); "
       "frame.contentWindow.location.href = " +
           app + ";",
       Ends::kAsked},
      {"an object element",
       "const object = Object.assign(document.createElement('object'), {type: 'text/html', "
       "data: " +
           app + "}); document.body.append(object);",
       Ends::kAsked},
      {"window.open", "window.open(" + app + ");", Ends::kLine},
      {"a link to a new window",
       "const link = Object.assign(document.createElement('a'), {href: " + app +
           ", target: '_blank'}); document.body.append(link); link.click();",
       Ends::kLine},
      {"XMLHttpRequest", R"js(
         return await new Promise((resolve) => {
           const request = new XMLHttpRequest();
           request.onload = () => resolve('answered');
           request.onerror = () => resolve('refused');
           request.open('GET', 'varnel://app/index.html');
           request.send();
         });)js",
       Ends::kScript},
      {"a script", element + "return await load('script', 'src', 'varnel://app/main.js');",
       Ends::kScript},
      {"a module script",
       element + "return await load('script', 'src', 'varnel://app/main.js', {type: 'module'});",
       Ends::kScript},
      {"an image",
       element + "return await load('img', 'src', 'varnel://app/fonts/InterVariable.woff2');",
       Ends::kScript},
      {"a style sheet",
       element +
           "return await load('link', 'href', 'varnel://app/style.css', {rel: 'stylesheet'});",
       Ends::kScript},
      {"a script redirected by its own server",
       element + "return await load('script', 'src', '/redirect.js');", Ends::kScript},
      {"a fetch redirected by its own server",
       "return await fetch('/redirect').then(() => 'answered', () => 'refused');", Ends::kScript},
      {"a dynamic import",
       "return await import('varnel://app/main.js').then(() => 'answered', () => 'refused');",
       Ends::kScript},
      {"a worker", R"js(
         return await new Promise((resolve) => {
           try {
             const worker = new Worker('varnel://app/main.js');
             worker.onerror = () => resolve('refused');
             worker.onmessage = () => resolve('answered');
           } catch (error) {
             resolve('refused');
           }
         });)js",
       Ends::kScript},
      {"an event source", R"js(
         return await new Promise((resolve) => {
           try {
             const source = new EventSource('varnel://app/index.html');
             source.onopen = () => resolve('answered');
             source.onerror = () => resolve('refused');
           } catch (error) {
             resolve('refused');
           }
         });)js",
       Ends::kScript},
  };

  CaughtStderr caught;
  int lines = 0;
  for (const Trick& trick : tricks) {
    SCOPED_TRACE(trick.name);
    webkit_web_view_load_uri(page_, (hostile_.origin() + "/").c_str());
    ASSERT_TRUE(wait_loaded(page_, hostile_.origin() + "/"));
    const std::size_t asked = app_loads_.asked().size();
    const json outcome = run_js(page_, trick.script);
    switch (trick.ends) {
      case Ends::kAsked:
        EXPECT_TRUE(pump_until([&] { return app_loads_.asked().size() > asked; }));
        break;
      case Ends::kScript:
        EXPECT_EQ(outcome, "refused");
        break;
      case Ends::kLine:
        ++lines;
        EXPECT_TRUE(pump_until([&] {
          std::string expected;
          for (int i = 0; i < lines; ++i) {
            expected += "dropped a link with the scheme varnel: " + kAppPage + "\n";
          }
          return caught.text() == expected;
        })) << caught.text();
        break;
    }
    EXPECT_EQ(app_loads_.passed(), std::vector<std::string>{});
    // A script or image that is served but fails to run or decode looks
    // refused to the page: the engine's own record says which trick got one.
    EXPECT_EQ(app_loads_.answered(), std::vector<std::string>{});
  }

  // The view itself closed by its page's script: it stays.
  webkit_web_view_load_uri(page_, (hostile_.origin() + "/").c_str());
  ASSERT_TRUE(wait_loaded(page_, hostile_.origin() + "/"));
  run_js(page_, "window.close();");
  gui_test::pump_pending();
  EXPECT_EQ(view("server-1"), page_);
  EXPECT_TRUE(wait_loaded(page_, hostile_.origin() + "/"));
  // The watch saw the scheme's requests; none was answered.
  EXPECT_FALSE(app_loads_.requested().empty());
  expect_untouched();
}

TEST_F(HostilePageTest, ADocumentOfItsOwnUnderAnotherSchemeCallsNothingAndIsNotReopened) {
  // A blob document comes from the page's origin and gets the page API with
  // the view's key; its scheme is neither http nor https.
  const json url = run_js(page_, R"js(
    const blob = new Blob(['<!doctype html><title>blob</title>blob'], {type: 'text/html'});
    const url = URL.createObjectURL(blob);
    location.href = url;
    return url;)js");
  ASSERT_TRUE(url.is_string()) << url;
  ASSERT_TRUE(wait_loaded(page_, url.get<std::string>()));
  EXPECT_EQ(run_js(page_, R"js(
    return [typeof window.__VARNEL_SHELL__, await window.__VARNEL_SHELL__.invoke('server_count')
        .catch((message) => message)];)js"),
            json::array({"object", "Command server_count not allowed by ACL"}));
  expect_untouched();

  // It dies with the run: the window closed on it, the next start still
  // opens a live page of the server, from which the user can go on.
  start_loads_.reset();  // the start page goes with the window
  ASSERT_TRUE(app_->window("main")->close().ok());
  ASSERT_TRUE(pump_until([&] { return app_->window("main") == nullptr; }));
  EXPECT_FALSE(stored()["servers"][0].contains("last_url")) << stored().dump();
  stop();
  start(opener_);
  ASSERT_TRUE(pump_until([&] { return view("server-1") != nullptr; }));
  EXPECT_TRUE(wait_loaded(view("server-1"), hostile_.origin() + "/"));
}

TEST_F(HostilePageTest, MalformedAndHeavyMessagesAreRefusedAndTheBridgeGoesOn) {
  run_js(page_, R"js(
    window.deep = (depth) => {
      let value = 1;
      for (let i = 0; i < depth; ++i) {
        value = [value];
      }
      return value;
    };)js");
  const json unreadable = {{"error", "the command call cannot be read"}};
  const json refused = {{"error", "Command server_count not allowed by ACL"}};
  struct Case {
    const char* payload;
    json outcome;
  };
  const Case cases[] = {
      {"'server_count'", unreadable},
      {"42", unreadable},
      {"null", unreadable},
      {"['server_count']", unreadable},
      {"{}", unreadable},
      {"{cmd: 7}", unreadable},
      {"{cmd: 'server_count', args: 'x'}", unreadable},
      {"{cmd: 'server_count', args: [1]}", unreadable},
      {"{cmd: 'server_count', args: null}", refused},
      {"(() => { const cyclic = {cmd: 'server_count', args: {}}; cyclic.args.self = cyclic; "
       "return cyclic; })()",
       unreadable},
      {"{cmd: 'server_count', args: {value: deep(1000)}}", refused},
      {"{cmd: 'server_count', args: {value: deep(10000)}}", refused},
      {"{cmd: 'server_count', args: {value: 'x'.repeat(16 * 1024 * 1024)}}", refused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_js(page_, std::string("return await roads.direct(") + c.payload + ");"),
              c.outcome)
        << c.payload;
    EXPECT_EQ(run_js(page_, "return await roads.invoke('server_count');"), json({{"reply", 2}}))
        << "after " << c.payload;
  }
  // Too deep for the engine, which never hands it over and leaves the page
  // without answers from then on; the program and its start page go on.
  run_js(page_, "roads.direct({cmd: 'server_count', args: {value: deep(100000)}}); return null;");
  EXPECT_EQ(run_js(view("start"), "return await __VARNEL_SHELL__.invoke('server_count');"), 2);
  expect_untouched();
}

// Behind the start page the server page lives on, but nothing it calls acts
// on what the user sees; back on screen, it may again. One switcher at a time.
TEST_F(HostilePageTest, OnlyThePageOnScreenActsOnTheWindowAndOneSwitcherOpensAtATime) {
  varnel::desktop::show_start_page(*app_, std::nullopt);
  ASSERT_TRUE(pump_until([&] { return shown("start") && !shown("server-1"); }));
  const CaughtStderr caught;

  std::vector<Call> screen_calls = {{"show_server_switcher", {{"x", 5}, {"y", 5}}}};
  for (const char* operation :
       {"close", "minimize", "toggle_maximize", "internal_toggle_maximize", "start_dragging"}) {
    screen_calls.push_back({std::string("plugin:window|") + operation, json::object()});
  }
  json refused = json::object();
  for (const Call& call : screen_calls) {
    refused[call.command] = {
        {"error", "Command " + call.command + " is only for the page on screen"}};
  }
  const std::vector<std::string> none;
  EXPECT_EQ(differences(run_calls(screen_calls, "roads.invoke"), refused), none);
  EXPECT_EQ(run_js(page_, R"js(
    const desktop = window.__VARNEL_DESKTOP__;
    const outcome = (promise) => promise.then((reply) => ({reply}), (error) => ({error}));
    return [await outcome(desktop.windowControls.close()),
            await outcome(desktop.showServerSwitcher(1, 1)),
            await outcome(desktop.serverCount())];)js"),
            json::array({{{"error", "Command plugin:window|close is only for the page on screen"}},
                         {{"error", "Command show_server_switcher is only for the page on screen"}},
                         {{"reply", 2}}}));
  // A download it starts is refused too.
  run_js(page_, "location.href = '/attachment'; return null;");
  EXPECT_TRUE(pump_until([&] {
    return caught.text().find("dropped a download of " + hostile_.origin() +
                              "/attachment: the page is not on screen\n") != std::string::npos;
  }));
  gui_test::pump_pending();
  EXPECT_EQ(dismiss_menus(), 0);
  ASSERT_NE(app_->window("main"), nullptr);
  EXPECT_TRUE(shown("start"));

  // The page on screen opens the switcher; further requests leave it be.
  WebKitWebView* start_page = view("start");
  EXPECT_EQ(run_js(start_page, R"js(
    const outcomes = [];
    for (let i = 0; i < 5; ++i) {
      outcomes.push(await window.__VARNEL_SHELL__.invoke('show_server_switcher', {x: 5, y: 5})
          .then((reply) => ({reply}), (error) => ({error})));
    }
    return outcomes;)js"),
            json::array({{{"reply", nullptr}},
                         {{"error", "another menu is open"}},
                         {{"error", "another menu is open"}},
                         {{"error", "another menu is open"}},
                         {{"error", "another menu is open"}}}));
  EXPECT_EQ(dismiss_menus(), 1);

  // Back on screen, the server page may act again.
  ASSERT_TRUE(varnel::desktop::open_origin(*app_, hostile_.origin()).ok());
  ASSERT_TRUE(pump_until([&] { return shown("server-1") && !shown("start"); }));
  EXPECT_EQ(run_js(page_, "return await window.__VARNEL_DESKTOP__.showServerSwitcher(5, 5);"),
            nullptr);
  EXPECT_EQ(dismiss_menus(), 1);
}

// A minimised window stays shown and mapped for GTK; only its state says the
// user cannot see it, as it tells the page's own document. Its page acts on
// nothing until the window comes back.
TEST_F(HostilePageTest, TheMinimisedWindowsPageActsOnNothingUntilTheWindowComesBack) {
  const PrintDialogs dialogs(page_);
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(app_->window("main")->native()));
  const auto minimised = [window] {
    return (gdk_window_get_state(window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  };
  // No window manager runs on the test display, so the window's own
  // minimise does nothing; this is how a manager of the basic X conventions
  // minimises it.
  XUnmapWindow(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window));
  ASSERT_TRUE(pump_until(minimised));
  ASSERT_TRUE(
      pump_until([&] { return run_js(page_, "return document.visibilityState;") == "hidden"; }));
  ASSERT_TRUE(shown("server-1"));
  const CaughtStderr caught;

  std::vector<Call> screen_calls = {{"show_server_switcher", {{"x", 5}, {"y", 5}}}};
  for (const char* operation : {"close", "minimize", "toggle_maximize"}) {
    screen_calls.push_back({std::string("plugin:window|") + operation, json::object()});
  }
  json refused = json::object();
  for (const Call& call : screen_calls) {
    refused[call.command] = {
        {"error", "Command " + call.command + " is only for the page on screen"}};
  }
  EXPECT_EQ(differences(run_calls(screen_calls, "roads.invoke"), refused),
            std::vector<std::string>{});
  run_js(page_, "print(); return null;");
  EXPECT_EQ(dialogs.count(), 0);
  run_js(page_, "location.href = '/attachment'; return null;");
  EXPECT_TRUE(pump_until([&] {
    return caught.text().find("dropped a download of " + hostile_.origin() +
                              "/attachment: the page is not on screen\n") != std::string::npos;
  }));
  gui_test::pump_pending();
  EXPECT_EQ(dismiss_menus(), 0);
  EXPECT_NE(caught.text().find("dropped a print request of " + hostile_.origin() +
                               "/: the page is not on screen\n"),
            std::string::npos)
      << caught.text();
  ASSERT_NE(app_->window("main"), nullptr);

  // A second start brings the window back; its page acts again.
  varnel::desktop::bring_to_front(*app_);
  ASSERT_TRUE(pump_until([&] { return !minimised(); }));
  EXPECT_EQ(run_js(page_, "return await window.__VARNEL_DESKTOP__.showServerSwitcher(5, 5);"),
            nullptr);
  EXPECT_EQ(dismiss_menus(), 1);
  run_js(page_, "print(); return null;");
  EXPECT_EQ(dialogs.count(), 1);
}

// The switcher is made on a task after the call was let through; a page gone
// out of sight by the time it would pop up gets none. The command's task is
// run here as the bridge would start it, for a page already out of sight.
TEST_F(HostilePageTest, TheSwitcherOfAPageGoneOutOfSightSinceItsCallStaysDown) {
  const auto switcher_for = [&](const std::string& label) {
    std::optional<varnel::desktop::Reply> reply;
    std::thread task([&] { reply = varnel::desktop::show_server_switcher(*app_, label, 5, 5); });
    pump_until([&] { return reply.has_value(); });
    task.join();
    return reply->ok() ? json::parse(**reply) : json({{"error", reply->error()}});
  };
  const json refused = {{"error", "Command show_server_switcher is only for the page on screen"}};
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(app_->window("main")->native()));
  const auto minimised = [window] {
    return (gdk_window_get_state(window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  };
  struct Case {
    std::string name;
    std::function<void()> away;
    std::function<void()> back;
  };
  const std::vector<Case> cases = {
      {"behind the start page",
       [&] {
         varnel::desktop::show_start_page(*app_, std::nullopt);
         ASSERT_TRUE(pump_until([&] { return shown("start") && !shown("server-1"); }));
       },
       [&] {
         ASSERT_TRUE(varnel::desktop::open_origin(*app_, hostile_.origin()).ok());
         ASSERT_TRUE(pump_until([&] { return shown("server-1") && !shown("start"); }));
       }},
      // As in the test above, minimised the way a window manager does it.
      {"in the minimised window",
       [&] {
         XUnmapWindow(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window));
         ASSERT_TRUE(pump_until(minimised));
       },
       [&] {
         varnel::desktop::bring_to_front(*app_);
         ASSERT_TRUE(pump_until([&] { return !minimised(); }));
       }},
      {"closed after a failed load",
       [&] {
         varnel::desktop::close_failed_page(*app_, "server-1", {hostile_.origin() + "/", "gone"});
         ASSERT_TRUE(pump_until([&] { return app_->webview("server-1") == nullptr; }));
       },
       [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(switcher_for("server-1"), json(nullptr)) << "on screen";
    EXPECT_EQ(dismiss_menus(), 1);
    c.away();
    EXPECT_EQ(switcher_for("server-1"), refused);
    gui_test::pump_pending();
    EXPECT_EQ(dismiss_menus(), 0);
    c.back();
  }
}

TEST_F(HostilePageTest, PrintDialogsOnlyOnScreenAndNoneRightAfterOne) {
  const PrintDialogs dialogs(page_);
  const CaughtStderr caught;
  // print() returns once the request is handled; a frame of another origin
  // says so to its parent.
  const std::string print_in_frame = R"js(
    const said = new Promise((resolve) => window.addEventListener('message', resolve, {once: true}));
    const frame = document.createElement('iframe');
    frame.src = 'data:text/html,<script>print(); parent.postMessage("printed", "*");</script>';
    document.body.append(frame);
    await said;
    return null;)js";

  varnel::desktop::show_start_page(*app_, std::nullopt);
  ASSERT_TRUE(pump_until([&] { return shown("start") && !shown("server-1"); }));
  run_js(page_, "print(); return null;");
  run_js(page_, print_in_frame);
  EXPECT_EQ(dialogs.count(), 0);
  EXPECT_NE(caught.text().find("dropped a print request of " + hostile_.origin() +
                               "/: the page is not on screen\n"),
            std::string::npos)
      << caught.text();

  ASSERT_TRUE(varnel::desktop::open_origin(*app_, hostile_.origin()).ok());
  ASSERT_TRUE(pump_until([&] { return shown("server-1"); }));
  // A frame's dialog is the page's: after it, neither the frame nor the
  // page gets another at once.
  run_js(page_, print_in_frame);
  EXPECT_EQ(dialogs.count(), 1);
  run_js(page_, "print(); print(); return null;");
  run_js(page_, print_in_frame);
  EXPECT_EQ(dialogs.count(), 1);
}

// A file dropped on a page makes the engine load it in the page's place, as
// the user's own load; so does a link dropped on the start page.
TEST_F(HostilePageTest, ADroppedFileOrLinkReplacesNoPage) {
  struct Drop {
    std::string label;
    std::string url;
    std::string asked;  // as the engine writes it
  };
  const std::vector<Drop> drops = {
      {"start", "file:///etc/hostname", "file:///etc/hostname"},
      {"start", other_.origin() + "/dropped", other_.origin() + "/dropped"},
      {"server-1", "file:///etc/hostname", "file:///etc/hostname"},
      {"server-1", "FILE:///etc/passwd", "file:///etc/passwd"},
  };
  for (const Drop& drop : drops) {
    SCOPED_TRACE(drop.label + " " + drop.url);
    WebKitWebView* target = view(drop.label);
    const std::string before = webkit_web_view_get_uri(target);
    const gui_test::PolicyWatch watch(target);
    webkit_web_view_load_uri(target, drop.url.c_str());
    ASSERT_TRUE(pump_until([&] { return watch.asked(drop.asked); }));
    gui_test::pump_pending();
    EXPECT_FALSE(watch.passed(drop.asked));
    EXPECT_EQ(webkit_web_view_get_uri(target), before);
  }
  // The start page still moves between its own views.
  const gui_test::PolicyWatch watch(view("start"));
  webkit_web_view_load_uri(view("start"), (kAppPage + "#add").c_str());
  ASSERT_TRUE(pump_until([&] { return watch.passed(kAppPage + "#add"); }));
}

}  // namespace
