// The program's start-up, main window, page script, links and permission
// checks, with the compiled configuration and a fake server's pages.

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/assets.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/main_window.hpp"
#include "desktop/pages.hpp"
#include "desktop/run.hpp"
#include "fake_server.hpp"
#include "harness.hpp"
#include "platform/app.hpp"
#include "platform/gobject.hpp"
#include "platform/webview.hpp"
#include "platform/window.hpp"

namespace {

using gui_test::pump_until;
using gui_test::run_js;
using gui_test::wait_loaded;
using nlohmann::json;
using varnel::Result;
using varnel::platform::App;
using varnel::platform::WebView;

const std::string kStartUrl = "varnel://app/index.html";

// A server page whose own first script looks at the page global, with a
// frame of the same origin that does the same, and links that leave it.
const char* kServerPage = R"html(<!doctype html>
<html><head><script>
  const seen = window.__VARNEL_DESKTOP__;
  window.atFirstScript = {
    type: typeof seen,
    frozen: Object.isFrozen(seen),
    platform: seen && seen.platform,
    titleBarHeight: seen && seen.titleBarHeight,
    titleBarInsetLeft: seen && seen.titleBarInsetLeft,
    controls: seen && Object.keys(seen.windowControls),
    controlsFrozen: seen && Object.isFrozen(seen.windowControls),
    members: seen && Object.keys(seen),
  };
</script></head>
<body style="margin:0">
<a id="other" href="https://other.example/path" target="_blank"
   style="position:absolute;left:10px;top:10px;width:100px;height:30px;display:block">other</a>
<a id="mail" href="mailto:someone@example.com" target="_blank"
   style="position:absolute;left:10px;top:60px;width:100px;height:30px;display:block">mail</a>
<a id="tel" href="tel:+123456" target="_blank"
   style="position:absolute;left:10px;top:110px;width:100px;height:30px;display:block">tel</a>
<a id="same" href="/elsewhere" target="_blank"
   style="position:absolute;left:10px;top:160px;width:100px;height:30px;display:block">same</a>
<iframe id="frame" src="/frame" style="position:absolute;left:300px;top:10px"></iframe>
</body></html>)html";

const char* kFramePage = R"html(<!doctype html><script>
  window.frameSaw = typeof window.__VARNEL_DESKTOP__;
</script>frame)html";

// A page with a frame of another origin that calls the engine's channel.
const char* kFramedPage = R"html(<!doctype html><script>
  window.frameReply = new Promise((resolve) => {
    window.addEventListener('message', (event) => resolve(event.data));
  });
</script>
<iframe src="data:text/html,<script>
  window.webkit.messageHandlers.varnel.postMessage({cmd: 'server_count', args: {}})
      .then((reply) => parent.postMessage(reply, '*'),
            (error) => parent.postMessage('failed: ' + error, '*'));
</script>"></iframe>)html";

// A click that asks for a window at another origin again and again.
const char* kManyWindowsPage = R"html(<!doctype html><body style="margin:0">
<button style="position:absolute;left:10px;top:10px;width:100px;height:30px" onclick="
  for (let i = 0; i < 200; i++) window.open('https://other.example/' + i);
  window.done = true;">many</button>
</body>)html";

// Pages that try to reach the app's own pages.
const char* kHostilePage = R"html(<!doctype html><body>
<iframe id="app" src="varnel://app/index.html"></iframe>
</body>)html";

class DesktopTest : public testing::Test {
 protected:
  void SetUp() override {
    server_.routes().Get("/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kServerPage, "text/html");
    });
    server_.routes().Get("/frame", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kFramePage, "text/html");
    });
    server_.routes().Get("/elsewhere", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<p>elsewhere</p>", "text/html");
    });
    server_.routes().Get("/framed", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kFramedPage, "text/html");
    });
    server_.routes().Get("/many", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kManyWindowsPage, "text/html");
    });
    server_.routes().Get("/hostile", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kHostilePage, "text/html");
    });
    server_.start();

    varnel::platform::Builder builder = varnel::desktop::builder();
    builder.opener_service(opener_);
    Result<App> built = builder.build(varnel::desktop::run_inner());
    ASSERT_TRUE(built.ok()) << built.error();
    app_ = *built;
    app_->start(varnel::desktop::on_run_event);
    ASSERT_TRUE(pump_until([&] { return app_->webview("start") != nullptr; }));
    ASSERT_TRUE(wait_loaded(view("start"), kStartUrl));
  }

  void TearDown() override {
    if (app_) {
      app_->exit();
      app_->finish();
    }
  }

  WebKitWebView* view(const std::string& label) const {
    auto found = app_->webview(label);
    return found ? found->native() : nullptr;
  }

  GtkWindow* main_window() const { return app_->window("main")->native(); }

  // A server page added the way the program adds one, loaded.
  WebKitWebView* server_page(const std::string& label, const std::string& path = "/") {
    auto page = varnel::desktop::add_page(*app_, label, server_.origin() + path);
    EXPECT_TRUE(page.ok()) << page.error();
    (void)app_->webview("start")->hide();
    EXPECT_TRUE(wait_loaded(view(label), server_.origin() + path));
    return view(label);
  }

  // A press and release of the primary button at a point of a page, as GTK
  // hands them to the view.
  void click(WebKitWebView* page, int x, int y) {
    GtkWidget* widget = GTK_WIDGET(page);
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
    for (const GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->button.window = GDK_WINDOW(g_object_ref(window));
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = x;
      event->button.y = y;
      event->button.button = 1;
      event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
      gdk_event_set_device(event, pointer);
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
  }

  gui_test::TempHome home_;
  testing_support::FakeServer server_;
  std::shared_ptr<gui_test::RecordingOpener> opener_ =
      std::make_shared<gui_test::RecordingOpener>();
  std::optional<App> app_;
};

// Records the documents a view commits.
struct CommitLog {
  std::vector<std::string> uris;

  void attach(WebKitWebView* page) {
    g_signal_connect(
        page, "load-changed",
        G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
          if (event == WEBKIT_LOAD_COMMITTED) {
            static_cast<CommitLog*>(data)->uris.push_back(webkit_web_view_get_uri(view));
          }
        }),
        this);
  }
};

TEST_F(DesktopTest,
       TheMainWindowIsBorderlessAtItsSizeKeepsItsMinimumAndGivesTheStartPageTheKeyboard) {
  GtkWindow* window = main_window();
  EXPECT_STREQ(gtk_window_get_title(window), "Varnel");
  EXPECT_FALSE(gtk_window_get_decorated(window));
  // The start page has the keyboard from the first moment.
  EXPECT_EQ(gtk_window_get_focus(window), GTK_WIDGET(view("start")));
  GdkPixbuf* icon = gtk_window_get_icon(window);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);

  auto size_is = [&](int width, int height) {
    return pump_until([&] {
      int w = 0;
      int h = 0;
      gtk_window_get_size(window, &w, &h);
      GtkWidget* page = GTK_WIDGET(view("start"));
      return w == width && h == height && gtk_widget_get_allocated_width(page) == width &&
             gtk_widget_get_allocated_height(page) == height;
    });
  };
  EXPECT_TRUE(size_is(1280, 860));
  const auto inner = app_->window("main")->inner_size();
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(inner->width, 1280u * gtk_widget_get_scale_factor(GTK_WIDGET(window)));

  // Shrunk below the minimum, it stops there; the page keeps filling it.
  gtk_window_resize(window, 300, 200);
  EXPECT_TRUE(size_is(640, 600));
  gtk_window_resize(window, 1000, 700);
  EXPECT_TRUE(size_is(1000, 700));
}

TEST_F(DesktopTest, TheStartPageAssetsComeWithTheirTypesAndNoPolicy) {
  json expected = json::object();
  for (const std::string_view key : varnel::config::asset_keys()) {
    const auto asset = varnel::config::serve_asset(key);
    ASSERT_TRUE(asset) << key;
    expected[std::string(key)] = {{"status", 200},
                                  {"type", asset->content_type},
                                  {"policy", nullptr},
                                  {"size", asset->bytes.size()}};
  }
  ASSERT_TRUE(expected.contains("/index.html"));
  EXPECT_EQ(expected["/index.html"]["type"], "text/html");
  json keys = json::array();
  for (const auto& item : expected.items()) {
    keys.push_back(item.key());
  }
  const json served = run_js(view("start"), "const keys = " + keys.dump() + ";" + R"js(
    const result = {};
    for (const key of keys) {
      const response = await fetch('varnel://app' + key);
      result[key] = {
        status: response.status,
        type: response.headers.get('content-type'),
        policy: response.headers.get('content-security-policy'),
        size: (await response.arrayBuffer()).byteLength,
      };
    }
    return result;)js");
  EXPECT_EQ(served, expected);
}

TEST_F(DesktopTest, RemotePagesHaveTheFrozenGlobalBeforeTheirScriptsAndFramesDoNot) {
  WebKitWebView* page = server_page("server-1");
  EXPECT_EQ(run_js(page, "return window.atFirstScript;"),
            json::parse(R"({"type": "object", "frozen": true, "platform": "linux",
                "titleBarHeight": 44, "titleBarInsetLeft": 0,
                "controls": ["minimize", "toggleMaximize", "close"], "controlsFrozen": true,
                "members": ["platform", "titleBarHeight", "titleBarInsetLeft", "windowControls",
                            "serverCount", "showServerSwitcher"]})"));
  EXPECT_EQ(run_js(page, R"js(
    const frame = document.getElementById('frame');
    if (frame.contentDocument.readyState !== 'complete') {
      await new Promise((done) => frame.addEventListener('load', done));
    }
    const desktop = window.__VARNEL_DESKTOP__;
    desktop.platform = 'changed';
    desktop.extra = 1;
    return {frame: frame.contentWindow.frameSaw, platform: desktop.platform,
            extra: 'extra' in desktop};
    )js"),
            json::parse(R"({"frame": "undefined", "platform": "linux", "extra": false})"));
}

TEST_F(DesktopTest, F5AndCtrlRReloadThePageAndOtherKeysDoNot) {
  WebKitWebView* page = server_page("server-1");
  struct Case {
    const char* init;
    bool reloads;
  };
  const Case cases[] = {
      {"{key: 'F5'}", true},
      {"{key: 'F5', shiftKey: true, altKey: true}", true},
      {"{key: 'r', ctrlKey: true}", true},
      {"{key: 'R', ctrlKey: true, shiftKey: true}", true},
      {"{key: 'r', ctrlKey: true, altKey: true}", true},
      {"{key: 'r'}", false},
      {"{key: 'R', shiftKey: true}", false},
      {"{key: 'r', metaKey: true}", false},
      {"{key: 'F4', ctrlKey: true}", false},
  };
  for (const Case& c : cases) {
    const std::size_t loads = server_.request_count();
    const std::string script =
        "window.marker = 'before';"
        "const taken = !window.dispatchEvent(new KeyboardEvent('keydown', "
        "Object.assign({cancelable: true}, " +
        std::string(c.init) +
        ")));"
        "return taken;";
    EXPECT_EQ(run_js(page, script), c.reloads) << c.init;
    if (c.reloads) {
      // The document is loaded again from the server.
      EXPECT_TRUE(pump_until([&] { return server_.request_count() > loads + 1; })) << c.init;
      ASSERT_TRUE(wait_loaded(page, server_.origin() + "/"));
      EXPECT_EQ(run_js(page, "return window.marker === undefined;"), true) << c.init;
    } else {
      EXPECT_EQ(run_js(page, "return window.marker;"), "before") << c.init;
    }
  }
  // A frame has no reload keys.
  EXPECT_EQ(run_js(page, R"js(
    const frame = document.getElementById('frame').contentWindow;
    return frame.dispatchEvent(new KeyboardEvent('keydown', {key: 'F5', cancelable: true}));)js"),
            true);
}

TEST_F(DesktopTest, LinksThatAskForANewWindowStayOnTheirOriginOrGoToTheOpener) {
  WebKitWebView* page = server_page("server-1");
  testing::internal::CaptureStderr();
  click(page, 20, 120);  // tel: dropped
  click(page, 20, 20);   // another origin
  click(page, 20, 70);   // mailto
  const bool opened = pump_until([&] { return opener_->urls().size() == 2; });
  const std::string lines = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opener_->urls(),
            (std::vector<std::string>{"https://other.example/path", "mailto:someone@example.com"}));
  EXPECT_EQ(lines, "dropped a link with the scheme tel: tel:+123456\n");
  EXPECT_EQ(webkit_web_view_get_uri(page), server_.origin() + "/");

  // While the page is a loaded server page, its own origin stays in it.
  app_->state<varnel::desktop::Pages>()->with_state([&](varnel::desktop::PagesState& state) {
    state.live_pages.pages[server_.origin()].label = "server-1";
  });
  click(page, 20, 170);
  EXPECT_TRUE(wait_loaded(page, server_.origin() + "/elsewhere"));
  EXPECT_EQ(opener_->urls().size(), 2u);
}

// One click that opens 200 windows starts the desktop's browser five times;
// every other link is dropped with a line of its own.
TEST_F(DesktopTest, APageHandsAtMostFiveLinksToTheOpenerAtOnce) {
  WebKitWebView* page = server_page("server-1", "/many");
  testing::internal::CaptureStderr();
  click(page, 20, 20);
  // Each window the page asks for reaches the program before the call returns.
  const bool done =
      pump_until([&] { return run_js(page, "return window.done === true;") == true; });
  const std::string lines = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done);
  std::vector<std::string> opened;
  std::vector<std::string> dropped;
  for (int i = 0; i < 200; ++i) {
    const std::string url = "https://other.example/" + std::to_string(i);
    if (i < 5) {
      opened.push_back(url);
    } else {
      dropped.push_back("dropped a link over the limit of 5 in 10 seconds: " + url);
    }
  }
  EXPECT_EQ(opener_->urls(), opened);
  std::vector<std::string> written;
  std::istringstream split(lines);
  for (std::string line; std::getline(split, line);) {
    written.push_back(line);
  }
  EXPECT_EQ(written, dropped);
}

TEST_F(DesktopTest, ServerPagesMayCallOnlyTheirCommandsAndOtherSchemesNothing) {
  WebKitWebView* page = server_page("server-1");
  const std::string calls = R"js(
    const call = (command) => window.__VARNEL_SHELL__.invoke(command).then(
        (reply) => 'resolved', (message) => message);
    return [await call('list_servers'), await call('add_server'), await call('server_details'),
            await call('plugin:store|get'), await call('plugin:opener|open_url'),
            await call('plugin:window|set_title'),
            await window.__VARNEL_DESKTOP__.serverCount().catch((message) => message),
            await window.__VARNEL_DESKTOP__.showServerSwitcher('1', 2).catch((m) => m)];)js";
  EXPECT_EQ(run_js(page, calls), json::parse(R"([
      "Command list_servers not allowed by ACL", "Command add_server not allowed by ACL",
      "Command server_details not allowed by ACL", "Command plugin:store|get not allowed by ACL",
      "Command plugin:opener|open_url not allowed by ACL",
      "Command plugin:window|set_title not allowed by ACL",
      0, "Command show_server_switcher needs the argument x as a number"])"));
  // The start page passes the check for its own commands.
  EXPECT_EQ(run_js(view("start"), calls)[0], "resolved");

  // Documents of other schemes in the same view may call nothing, through
  // the global or straight through the engine's channel.
  for (const std::string url : {"data:text/html,<p>data</p>", "about:blank"}) {
    ASSERT_TRUE(app_->webview("server-1")->navigate(url).ok());
    ASSERT_TRUE(wait_loaded(page, url)) << url;
    EXPECT_EQ(run_js(page, R"js(
      return await window.__VARNEL_SHELL__.invoke('server_count').catch((message) => message);)js"),
              "Command server_count not allowed by ACL")
        << url;
  }
}

// Frames get no page API; calling the engine's channel straight, as a frame
// can, must not borrow the rights of the page around it.
TEST_F(DesktopTest, OnlyThePageApiOfTheMainFrameMayCall) {
  WebKitWebView* page = server_page("server-1", "/framed");
  EXPECT_EQ(run_js(page, R"js(
    const frameReply = await window.frameReply;
    const direct = await window.webkit.messageHandlers.varnel.postMessage(
        {cmd: 'server_count', args: {}, key: 'guess'});
    const api = await window.__VARNEL_SHELL__.invoke('server_count').catch((message) => message);
    return [frameReply, direct, api];)js"),
            json::parse(R"([
      "eCommand server_count not allowed by ACL", "eCommand server_count not allowed by ACL",
      0])"));
}

TEST_F(DesktopTest, AHostilePageCannotReachTheAppPages) {
  WebKitWebView* page = server_page("server-1", "/hostile");
  CommitLog log;
  log.attach(page);
  // A fetch is no navigation, and one without CORS settles by whether the
  // scheme answered at all: only the scheme's own refusal keeps it out.
  EXPECT_EQ(run_js(page, R"js(
    const frame = document.getElementById('app');
    let framed;
    try {
      framed = frame.contentWindow.location.href;
    } catch (error) {
      framed = 'app page loaded';
    }
    const fetched = await fetch('varnel://app/index.html').then(() => 'served', () => 'refused');
    const opaque = await fetch('varnel://app/index.html', {mode: 'no-cors'})
        .then(() => 'served', () => 'refused');
    return {framed, fetched, opaque};)js"),
            json::parse(R"({"framed": "about:blank", "fetched": "refused", "opaque": "refused"})"));

  // A navigation of its own to the app page is stopped by the shell before
  // the engine starts it; a later one goes ahead.
  gui_test::PolicyWatch watch(page);
  run_js(page, "location.href = 'varnel://app/index.html';");
  ASSERT_TRUE(pump_until([&] { return watch.asked(kStartUrl); }));
  ASSERT_FALSE(watch.passed(kStartUrl));
  run_js(page, "location.href = '/elsewhere';");
  ASSERT_TRUE(wait_loaded(page, server_.origin() + "/elsewhere"));
  EXPECT_EQ(log.uris, std::vector<std::string>{server_.origin() + "/elsewhere"});
}

// Holds the response of the next app page the start view loads, so that the
// view's URL is the app page while the committed document is still remote.
struct HeldResponse {
  varnel::platform::GPtr<WebKitPolicyDecision> decision;

  static gboolean hold(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<HeldResponse*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE || self->decision) {
      return FALSE;
    }
    WebKitURIResponse* response =
        webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
    if (!g_str_has_prefix(webkit_uri_response_get_uri(response), "varnel:")) {
      return FALSE;
    }
    self->decision.reset(WEBKIT_POLICY_DECISION(g_object_ref(decision)));
    return TRUE;
  }
};

TEST_F(DesktopTest, TheStartViewKeepsTheAppDocumentAndItsRights) {
  WebKitWebView* start = view("start");
  const std::string remote = server_.origin() + "/elsewhere";
  const std::string call = R"js(
    return await window.__VARNEL_SHELL__.invoke('list_servers').then(() => 'resolved', (m) => m);)js";

  // Asked for a remote document, the start view stays on the app page.
  const gui_test::PolicyWatch watch(start);
  ASSERT_TRUE(app_->webview("start")->navigate(remote).ok());
  ASSERT_TRUE(pump_until([&] { return watch.asked(remote); }));
  gui_test::pump_pending();
  EXPECT_FALSE(watch.passed(remote));
  EXPECT_EQ(webkit_web_view_get_uri(start), kStartUrl);
  EXPECT_EQ(run_js(start, call), "resolved");

  // On its way to another app document, the committed one keeps its rights.
  HeldResponse held;
  g_signal_connect(start, "decide-policy", G_CALLBACK(HeldResponse::hold), &held);
  const std::string again = kStartUrl + "?again";
  ASSERT_TRUE(app_->webview("start")->navigate(again).ok());
  ASSERT_TRUE(pump_until([&] { return held.decision != nullptr; }));
  EXPECT_EQ(run_js(start, call), "resolved");
  webkit_policy_decision_use(held.decision.get());
  held.decision.reset();
  ASSERT_TRUE(wait_loaded(start, again));
  EXPECT_EQ(run_js(start, call), "resolved");
  g_signal_handlers_disconnect_by_data(start, &held);
}

TEST_F(DesktopTest, AHandOffAfterTheLoopEndedGivesTheShellsText) {
  // Before the end, a step runs on the GUI thread and its result comes back.
  auto ran = std::async(std::launch::async, [app = *app_] {
    return varnel::desktop::on_main_thread(
        app, [](const App& gui) -> Result<bool> { return gui.on_gui_thread(); });
  });
  ASSERT_TRUE(pump_until(
      [&] { return ran.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  const Result<bool> on_gui = ran.get();
  ASSERT_TRUE(on_gui.ok());
  EXPECT_TRUE(*on_gui);
  // Asked on the GUI thread itself, the step runs at once instead of waiting
  // behind the caller for ever.
  const Result<int> at_once =
      varnel::desktop::on_main_thread(*app_, [](const App&) -> Result<int> { return 7; });
  ASSERT_TRUE(at_once.ok());
  EXPECT_EQ(*at_once, 7);

  app_->exit();
  app_->finish();
  bool stepped = false;
  std::thread([&] {
    const Result<void> late =
        varnel::desktop::on_main_thread(*app_, [&stepped](const App&) { stepped = true; });
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), "the event loop has ended");
  }).join();
  EXPECT_FALSE(stepped);
}

}  // namespace
