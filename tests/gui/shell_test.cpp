// The window shell on its own: app scheme, command bridge, persistent data,
// window life and the GUI-thread queue, with a small app of the test's own.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.hpp"
#include "harness.hpp"
#include "platform/app.hpp"
#include "platform/app_core.hpp"
#include "platform/webview.hpp"
#include "platform/window.hpp"

namespace {

using gui_test::pump_until;
using gui_test::run_js;
using gui_test::wait_loaded;
using nlohmann::json;
using varnel::Result;
using namespace varnel::platform;

// Exercises the platform shell on a real GTK and WebKit loop. Each test builds an App from one
// fixed Context and the test's command handler, starts it and waits for the "main" window, then
// drives web views through the harness's pump_until, wait_loaded and run_js. The asset map below
// backs the app scheme: index.html pulls in style.css and the module main.js, which imports
// dep.js, so a single load checks styles and module imports together. ShellTest holds the App in
// an optional so a test can stop it and build a fresh one. home_ is declared before app_, so it is
// constructed first and destroyed after the App.
const std::map<std::string, SchemeAsset, std::less<>> kAssets = {
    {"/index.html",
     {"<!doctype html><html><head><link rel=stylesheet href=style.css>"
      "<script type=module src=main.js></script></head><body>start</body></html>",
      "text/html"}},
    {"/style.css", {"body { color: rgb(1, 2, 3); }", "text/css"}},
    {"/main.js",
     {"import { word } from './dep.js';\nwindow.moduleWord = word;\n", "text/javascript"}},
    {"/dep.js", {"export const word = 'imported';\n", "text/javascript"}},
};

// Allows "plugin:window|*" and the test's commands to local pages, and only
// "echo" to remote ones.
bool test_permissions(std::string_view command, std::string_view window, std::string_view,
                      const PageOrigin& origin) {
  // Any window label other than "main" is refused, whatever the page's origin.
  if (window != "main") {
    return false;
  }
  // A remote origin may call only echo.
  if (!origin.local) {
    return command == "echo";
  }
  // A local page may call anything except "refused", which gives the command test its ACL
  // rejection. Unknown commands pass here and are rejected later as "not found".
  return command != "refused";
}

Context test_context() {
  Context context;
  context.identifier = "net.varnel.shell-test";
  context.product_name = "Shell";
  // A single window labelled "main", 800 by 600; the remaining fields are passed as they stand.
  context.windows = {
      WindowRecord{"main", "Shell", 800, 600, std::nullopt, std::nullopt, false, true, true}};
  context.permissions = test_permissions;
  // The lookup is by exact path. A miss returns nullopt, which the scheme test sees as a refused
  // fetch of nothing.js.
  context.assets = [](std::string_view path) -> std::optional<SchemeAsset> {
    const auto found = kAssets.find(path);
    if (found == kAssets.end()) {
      return std::nullopt;
    }
    return found->second;
  };
  // Only the view labelled "start" counts as local; the second test checks that a view labelled
  // "other" gets nothing from the app scheme.
  context.local_webview = "start";
  return context;
}

// The test's commands: answered at once, from a worker, never, or refused.
bool test_commands(Invocation& call) {
  if (call.command == "echo") {
    // Replies with the arguments and the calling view's label. The command test shows that omitted
    // arguments arrive as an empty object.
    call.responder.resolve(json{{"args", call.args}, {"view", call.webview_label}}.dump());
  } else if (call.command == "fail") {
    call.responder.reject("it failed");
  } else if (call.command == "later") {
    // The responder is moved out of the call into shared ownership, so it outlives this handler
    // and is answered from the worker. The reply is JSON text, hence the inner quotes.
    call.app.spawn([responder = std::make_shared<Responder>(std::move(call.responder))] {
      responder->resolve("\"from a worker\"");
    });
  } else if (call.command == "drop") {
    // The moved responder is destroyed at the end of this block without an answer. The page
    // expects the rejection "Command drop ended without an answer".
    Responder dropped = std::move(call.responder);
  } else {
    // Returning false leaves the command unhandled, and the page receives "Command ... not found".
    return false;
  }
  return true;
}

class ShellTest : public testing::Test {
 protected:
  // Calls exit before finish on whatever App is still held, including one a test has already
  // stopped.
  void TearDown() override {
    if (app_) {
      app_->exit();
      app_->finish();
    }
  }

  // The events vector is captured by pointer, so it must outlive the App. The callback is
  // registered on the builder before build. A failed ASSERT returns from start early, leaving app_
  // empty or without a window.
  void start(std::vector<WindowEvent>* events = nullptr) {
    Builder builder;
    builder.on_command(test_commands);
    if (events != nullptr) {
      builder.on_window_event(
          [events](const App&, const WindowEvent& event) { events->push_back(event); });
    }
    Result<App> built = builder.build(test_context());
    ASSERT_TRUE(built.ok()) << built.error();
    app_ = *built;
    app_->start(nullptr);
    // Window creation is asynchronous, so the loop is pumped until "main" exists.
    ASSERT_TRUE(pump_until([&] { return app_->window("main") != nullptr; }));
  }

  // On failure this records a non-fatal error and returns nullptr, so a caller that dereferences
  // the result crashes the test.
  std::shared_ptr<WebView> add_view(const std::string& label, const std::string& url) {
    auto view = app_->window("main")->add_webview(WebViewSpec{label, url, "", true, {}, {}, {}},
                                                  LogicalPosition{}, LogicalSize{800, 600});
    EXPECT_TRUE(view.ok()) << view.error();
    return view.ok() ? *view : nullptr;
  }

  gui_test::TempHome home_;
  std::optional<App> app_;
};

TEST_F(ShellTest, TheAppSchemeServesModulesStylesAndStorageToTheLocalView) {
  start();
  auto start_view = add_view("start", app_url("index.html"));
  ASSERT_TRUE(wait_loaded(start_view->native(), "varnel://app/index.html"));
  const json seen = run_js(start_view->native(), R"js(
    const style = await fetch('style.css');
    localStorage.setItem('kept', 'yes');
    return {
      word: window.moduleWord,
      color: getComputedStyle(document.body).color,
      type: style.headers.get('content-type'),
      policy: style.headers.get('content-security-policy'),
      missing: await fetch('nothing.js').then(() => 'served', () => 'refused'),
      storage: localStorage.getItem('kept'),
    };)js");
  // A null policy means the asset was served without a content-security-policy header.
  EXPECT_EQ(seen, json({{"word", "imported"},
                        {"color", "rgb(1, 2, 3)"},
                        {"type", "text/css"},
                        {"policy", nullptr},
                        {"missing", "refused"},
                        {"storage", "yes"}}));
}

TEST_F(ShellTest, TheAppSchemeAnswersNoOtherView) {
  start();
  auto other = add_view("other", "about:blank");
  ASSERT_TRUE(wait_loaded(other->native(), "about:blank"));
  // The navigation is stopped before the engine starts it.
  gui_test::PolicyWatch watch(other->native());
  ASSERT_TRUE(other->navigate(app_url("index.html")).ok());
  ASSERT_TRUE(pump_until([&] { return watch.asked(app_url("index.html")); }));
  EXPECT_FALSE(watch.passed(app_url("index.html")));
  // A fetch is no navigation: the scheme itself refuses it. Without CORS the
  // fetch settles by whether anything was served, not by the response's headers.
  EXPECT_EQ(run_js(other->native(), R"js(
    return await fetch('varnel://app/style.css', {mode: 'no-cors'})
        .then(() => 'served', () => 'refused');)js"),
            "refused");
}

TEST_F(ShellTest, CommandCallsResolveWithTheReplyOrRejectWithThePlainMessage) {
  start();
  auto start_view = add_view("start", app_url("index.html"));
  ASSERT_TRUE(wait_loaded(start_view->native(), "varnel://app/index.html"));
  // Every call is turned into an object: a reply on success, or the rejection value with its
  // typeof, which checks that rejections are plain strings.
  const json outcomes = run_js(start_view->native(), R"js(
    const call = (command, args) => window.__VARNEL_SHELL__.invoke(command, args).then(
        (reply) => ({ reply }), (message) => ({ message, type: typeof message }));
    return [
      await call('echo', { list: [1, 'two', null], nested: { x: 1.5 } }),
      await call('echo'),
      await call('fail'),
      await call('later'),
      await call('drop'),
      await call('nothing'),
      await call('refused'),
      await call('plugin:window|no_such_operation'),
    ];)js");
  const json expected = json::parse(R"([
    {"reply": {"args": {"list": [1, "two", null], "nested": {"x": 1.5}}, "view": "start"}},
    {"reply": {"args": {}, "view": "start"}},
    {"message": "it failed", "type": "string"},
    {"reply": "from a worker"},
    {"message": "Command drop ended without an answer", "type": "string"},
    {"message": "Command nothing not found", "type": "string"},
    {"message": "Command refused not allowed by ACL", "type": "string"},
    {"message": "Command plugin:window|no_such_operation not found", "type": "string"}
  ])");
  EXPECT_EQ(outcomes, expected);
  // The null assignment must leave the original object in place, and both the bridge and its
  // current-window object must be frozen.
  EXPECT_TRUE(run_js(start_view->native(), R"js(
    const api = window.__VARNEL_SHELL__;
    window.__VARNEL_SHELL__ = null;
    return Object.isFrozen(api) && window.__VARNEL_SHELL__ === api &&
        Object.isFrozen(api.currentWindow());)js"));
}

TEST_F(ShellTest, CookiesAndLocalStorageSurviveARestart) {
  testing_support::FakeServer server;
  // The cookie lasts an hour, so it is still valid when it is read after the restart.
  server.routes().Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Set-Cookie", "session=kept-cookie; Max-Age=3600; Path=/");
    response.set_content("<p>cookie</p>", "text/html");
  });
  server.start();

  start();
  auto first = add_view("start", app_url("index.html"));
  ASSERT_TRUE(wait_loaded(first->native(), "varnel://app/index.html"));
  run_js(first->native(), "localStorage.setItem('theme', 'dark');");
  auto web = add_view("web", server.origin() + "/");
  ASSERT_TRUE(wait_loaded(web->native(), server.origin() + "/"));
  // Both views are released before exit, finish and reset, so the second start begins only from
  // what was stored on disk.
  first.reset();
  web.reset();
  app_->exit();
  app_->finish();
  app_.reset();

  start();
  auto again = add_view("start", app_url("index.html"));
  ASSERT_TRUE(wait_loaded(again->native(), "varnel://app/index.html"));
  EXPECT_EQ(run_js(again->native(), "return localStorage.getItem('theme');"), "dark");

  // Cookies are awaited from a worker while the GUI thread runs.
  auto cookies =
      std::async(std::launch::async, [&] { return again->cookies(server.origin() + "/"); });
  ASSERT_TRUE(pump_until(
      [&] { return cookies.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  const Result<std::vector<Cookie>> found = cookies.get();
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].name, "session");
  EXPECT_EQ((*found)[0].value, "kept-cookie");
  // Called on the GUI thread itself, cookies returns an error instead of blocking the loop it
  // needs.
  EXPECT_FALSE(again->cookies(server.origin()).ok()) << "waiting on the GUI thread";
}

TEST_F(ShellTest, ClosingTheLastWindowEndsTheLoopAndLaterWorkIsRefused) {
  std::vector<WindowEvent> events;
  start(&events);
  auto start_view = add_view("start", app_url("index.html"));
  ASSERT_TRUE(wait_loaded(start_view->native(), "varnel://app/index.html"));

  // A close from the page's own window controls.
  run_js(start_view->native(), "window.__VARNEL_SHELL__.currentWindow().close();");
  ASSERT_TRUE(pump_until([&] { return !app_->running(); }));
  // Exactly two events are expected, a close request followed by destruction, both for "main".
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].window_label, "main");
  EXPECT_EQ(events[0].kind, WindowEventKind::kCloseRequested);
  EXPECT_EQ(events[1].kind, WindowEventKind::kDestroyed);
  EXPECT_EQ(app_->window("main"), nullptr);
  EXPECT_EQ(app_->webview("start"), nullptr);
  // A view handle held past its window's end still answers, but every operation returns this
  // error.
  EXPECT_EQ(start_view->show().error(), "the web view is closed");

  // Refused from the close on, before the loop has finished: whatever would
  // run now finds the windows gone.
  for (int finished = 0; finished < 2; ++finished) {
    const Result<void> refused = app_->post([] {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "the event loop has ended");
    app_->finish();
  }
  // From a worker, a window operation gets the same refusal.
  std::thread([&] {
    WindowRecord late;
    late.label = "late";
    const auto made = app_->create_window(late);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), "the event loop has ended");
  }).join();
}

TEST_F(ShellTest, ATaskThatOutlivesTheLoopNeitherHangsNorEndsTheAppOffTheGuiThread) {
  start();
  auto view = add_view("start", app_url("index.html"));
  ASSERT_TRUE(wait_loaded(view->native(), "varnel://app/index.html"));
  std::optional<std::thread::id> released_on;
  // The weak reference records the thread on which the web view's engine context is finalized.
  g_object_weak_ref(
      G_OBJECT(webkit_web_view_get_context(view->native())),
      [](gpointer data, GObject*) {
        *static_cast<std::optional<std::thread::id>*>(data) = std::this_thread::get_id();
      },
      &released_on);

  // A cookie read whose step has run, so the engine was asked, when the loop
  // ends without another turn: its answer can no longer come.
  auto read = std::make_shared<std::promise<Result<std::vector<Cookie>>>>();
  std::future<Result<std::vector<Cookie>>> answer = read->get_future();
  app_->spawn([view, read] { read->set_value(view->cookies("https://example.org/")); });
  // Time for the read to post its step; a closure posted after it runs in
  // the same turn of the loop.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Rather than waiting on a condition, the loop is iterated by hand until the posted closure
  // runs, so the cookie read's step has run in that same turn.
  bool reached = false;
  ASSERT_TRUE(app_->post([&reached] { reached = true; }).ok());
  while (!reached) {
    g_main_context_iteration(nullptr, FALSE);
  }
  // Closing the dispatcher directly ends the loop without giving the engine another turn to
  // answer.
  app_->core()->dispatcher->close();
  // The 30-second bound turns a hang into a failure instead of a stuck test.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const Result<std::vector<Cookie>> got = answer.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "the event loop has ended");
  app_->exit();
  app_->finish();

  // A task is the last to hold the app: the engine context is let go on the
  // GUI thread, not on the task's, where the engine would abort the process.
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  // The task's copy of the App keeps it alive after app_ and view are reset. The gate holds the
  // task until both are gone, so the task ends up as the last holder.
  app_->spawn([app = *app_, gate] { gate.wait(); });
  app_.reset();
  view.reset();
  go.set_value();
  // The loop is pumped so the release handed to the GUI thread can run there.
  ASSERT_TRUE(pump_until([&] { return released_on.has_value(); }));
  EXPECT_EQ(*released_on, std::this_thread::get_id());
}

}  // namespace
