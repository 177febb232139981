// Server pages that would hold the user: a page that is no client of the
// service and has no switcher, a page that takes every key, a page that asks
// for a window move long after the press. The home key still leads to the
// list of servers, and a move starts only from a press that is held.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "desktop/lifecycle.hpp"
#include "desktop_fixture.hpp"
#include "fake_server.hpp"
#include "harness.hpp"
#include "platform/gobject.hpp"

namespace {

using gui_test::press_key;
using gui_test::pump_pending;
using gui_test::pump_until;
using gui_test::run_js;
using gui_test::wait_loaded;
using nlohmann::json;
using testing_support::FakeServer;

const std::string kAppPage = "varnel://app/index.html";
const std::string kNoHeldPress = "no held button press to drag from";

// Keeps every key from the rest of the page and from the engine.
const char* kGreedyPage = R"html(<!doctype html><title>greedy</title><script>
  window.keys = [];
  addEventListener('keydown', (event) => {
    keys.push(event.key);
    event.preventDefault();
    event.stopImmediatePropagation();
  }, true);
</script><body>greedy</body>)html";

// Records the keys a page gets, unless the page keeps them itself.
const char* kKeyWatch = R"js(
  if (!window.keys) {
    window.keys = [];
    addEventListener('keydown', (event) => keys.push(event.key), true);
  }
  return keys;)js";

struct Point {
  int x;
  int y;
  bool operator==(const Point&) const = default;
};

void PrintTo(const Point& point, std::ostream* out) {
  *out << point.x << "," << point.y;
}

// The window's place on the shared display: below the windows of the tests
// that run beside this one, which all sit at the top-left corner and are at
// most 860 high, so that the real pointer presses on this window alone.
constexpr Point kWindowAt{0, 900};
constexpr Point kDrag{40, 30};

// Runs xdotool on the display, as the user's pointer.
void xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  gint status = 0;
  GError* error = nullptr;
  const bool ran =
      g_spawn_sync(nullptr, argv.data(), nullptr,
                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
                   nullptr, nullptr, nullptr, nullptr, &status, &error);
  ASSERT_TRUE(ran) << varnel::platform::take_message(error);
  ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << args[1] << " failed";
}

class StuckPageTest : public gui_test::DesktopTest {
 protected:
  void SetUp() override {
    server_.routes().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      response.set_content("<!doctype html><title>404 Not Found</title><h1>Not Found</h1>",
                           "text/html");
    });
    server_.routes().Get("/greedy", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kGreedyPage, "text/html");
    });
    server_.routes().Get("/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<!doctype html><title>plain</title><body>plain</body>", "text/html");
    });
    server_.start();
    given_store({{"servers", {{{"origin", server_.origin()}, {"title", "Stuck"}}}},
                 {"current", server_.origin()}});
    start();
    ASSERT_TRUE(pump_until([&] { return view("server-1") != nullptr; }));
    page_ = view("server-1");
    ASSERT_TRUE(wait_loaded(page_, server_.origin() + "/"));
    ASSERT_TRUE(wait_loaded(view("start"), kAppPage));
  }

  void TearDown() override {
    if (held_) {
      button("mouseup");
    }
    if (pointer_at_) {
      xdotool({"mousemove", std::to_string(pointer_at_->x), std::to_string(pointer_at_->y)});
    }
    DesktopTest::TearDown();
  }

  // The server page on screen with a fresh document at `path`.
  void show_page(const std::string& path) {
    // Opened while on screen, it would go to its root.
    if (pages().visible != server_.origin()) {
      ASSERT_TRUE(varnel::desktop::open_origin(*app_, server_.origin()).ok());
    }
    ASSERT_TRUE(pump_until([&] { return shown("server-1") && !shown("start"); }));
    const std::string url = server_.origin() + path;
    ASSERT_NE(webkit_web_view_get_uri(page_), url);
    webkit_web_view_load_uri(page_, url.c_str());
    ASSERT_TRUE(wait_loaded(page_, url));
  }

  GtkWidget* window() const { return GTK_WIDGET(app_->window("main")->native()); }

  Point window_origin() const {
    Point at{};
    gdk_window_get_origin(gtk_widget_get_window(window()), &at.x, &at.y);
    return at;
  }

  // Puts the window where only this test's pointer goes, and remembers where
  // the pointer was, to put it back.
  void place_window() {
    Point at{};
    gdk_device_get_position(pointer(), nullptr, &at.x, &at.y);
    pointer_at_ = at;
    gtk_window_move(GTK_WINDOW(window()), kWindowAt.x, kWindowAt.y);
    ASSERT_TRUE(pump_until([&] { return window_origin() == kWindowAt; }));
  }

  GdkDevice* pointer() const {
    return gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(window())));
  }

  // A move has begun: it holds the pointer (GDK notes the end of the hold
  // only at a later event).
  bool moving() const {
    return gdk_display_device_is_grabbed(gdk_display_get_default(), pointer());
  }

  // The pointer to a point of the window's content where the window was
  // placed; once every event this led to is handled, where the window is.
  Point pointer_to(Point inside) const {
    xdotool({"mousemove", std::to_string(kWindowAt.x + inside.x),
             std::to_string(kWindowAt.y + inside.y)});
    gdk_display_sync(gdk_display_get_default());
    pump_pending();
    return window_origin();
  }

  // "click", "mousedown" or "mouseup" of the primary button.
  void button(const std::string& action) {
    xdotool({action, "1"});
    held_ = action == "mousedown";
  }

  // How the page's move request ends: "moved" or the refusal.
  static json start_dragging(WebKitWebView* page) {
    return run_js(page,
                  "return await window.__VARNEL_SHELL__.currentWindow().startDragging()"
                  ".then(() => 'moved', (message) => message);");
  }

  FakeServer server_;
  WebKitWebView* page_ = nullptr;
  std::optional<Point> pointer_at_;
  bool held_ = false;
};

TEST_F(StuckPageTest, AltHomeLeavesAnyServerPageForTheServersViewAndPlainHomeStaysThePages) {
  struct Case {
    std::string path;
    unsigned key;
  };
  const std::vector<Case> cases = {
      {"/missing", GDK_KEY_Home},
      {"/greedy", GDK_KEY_Home},
      {"/greedy?again", GDK_KEY_KP_Home},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + gdk_keyval_name(c.key));
    ASSERT_NO_FATAL_FAILURE(show_page(c.path));
    ASSERT_EQ(run_js(page_, kKeyWatch), json::array());

    press_key(GTK_WIDGET(page_), GDK_KEY_Home);
    ASSERT_TRUE(pump_until([&] { return run_js(page_, "return keys;") == json::array({"Home"}); }));
    EXPECT_TRUE(shown("server-1"));
    EXPECT_FALSE(shown("start"));

    press_key(GTK_WIDGET(page_), c.key, GDK_MOD1_MASK);
    ASSERT_TRUE(pump_until([&] { return shown("start") && !shown("server-1"); }));
    EXPECT_FALSE(pages().visible);
    EXPECT_EQ(title(), "Varnel");
    EXPECT_EQ(run_js(view("start"), R"js(
      while (location.href !== 'varnel://app/index.html' ||
             document.getElementById('servers-view').hidden) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      return document.getElementById('connect-view').hidden;)js"),
              true);
    // The page never saw the key; it keeps its document and the server its place.
    EXPECT_EQ(run_js(page_, "return keys;"), json::array({"Home"}));
    EXPECT_EQ(webkit_web_view_get_uri(page_), server_.origin() + c.path);
    EXPECT_EQ(stored()["current"], server_.origin());
  }
}

TEST_F(StuckPageTest, AltHomeOnTheStartPageChangesNothing) {
  varnel::desktop::show_start_page(*app_, std::string("add"));
  WebKitWebView* start_page = view("start");
  ASSERT_TRUE(pump_until(
      [&] { return shown("start") && webkit_web_view_get_uri(start_page) == kAppPage + "#add"; }));
  const std::string stored_before = stored().dump();

  press_key(GTK_WIDGET(start_page), GDK_KEY_Home, GDK_MOD1_MASK);
  // A step the key started would reach the page before this script does.
  EXPECT_EQ(run_js(start_page, "return location.href;"), kAppPage + "#add");
  pump_pending();
  EXPECT_TRUE(shown("start"));
  EXPECT_FALSE(shown("server-1"));
  EXPECT_EQ(webkit_web_view_get_uri(start_page), kAppPage + "#add");
  EXPECT_EQ(stored().dump(), stored_before);
}

// The real pointer on the display: a press ended by its release, a button
// held elsewhere, a press held, a press whose release went elsewhere.
TEST_F(StuckPageTest, APageMovesTheWindowOnlyWhileThePressIsHeld) {
  ASSERT_NO_FATAL_FAILURE(place_window());
  ASSERT_EQ(run_js(page_, R"js(
    window.buttons = [];
    for (const type of ['mousedown', 'mouseup']) {
      addEventListener(type, () => buttons.push(type), true);
    }
    return buttons;)js"),
            json::array());
  const auto buttons_are = [&](const json& expected) {
    return pump_until([&] { return run_js(page_, "return buttons;") == expected; });
  };
  const Point press{300, 100};
  const Point dragged{press.x + kDrag.x, press.y + kDrag.y};
  const Point further{dragged.x + kDrag.x, dragged.y + kDrag.y};
  const Point moved{kWindowAt.x + kDrag.x, kWindowAt.y + kDrag.y};
  // Right of the window, where no window is.
  const Point outside{gtk_widget_get_allocated_width(window()) + 200, 100};

  // A click long done: refused, and the pointer moves alone.
  pointer_to(press);
  button("click");
  ASSERT_TRUE(buttons_are({"mousedown", "mouseup"}));
  EXPECT_EQ(start_dragging(page_), kNoHeldPress);
  EXPECT_EQ(pointer_to(dragged), kWindowAt);
  // Nor while a button is held outside the window, on the bare screen.
  const auto held_outside = [&](Point window_at) {
    pointer_to(outside);
    button("mousedown");
    EXPECT_EQ(start_dragging(page_), kNoHeldPress);
    EXPECT_EQ(pointer_to({outside.x + kDrag.x, outside.y + kDrag.y}), window_at);
    button("mouseup");
  };
  held_outside(kWindowAt);

  // Held: the window follows the pointer until the release.
  pointer_to(press);
  button("mousedown");
  ASSERT_TRUE(buttons_are({"mousedown", "mouseup", "mousedown"}));
  EXPECT_EQ(start_dragging(page_), "moved");
  pointer_to(dragged);
  EXPECT_TRUE(pump_until([&] { return window_origin() == moved; }));
  button("mouseup");
  EXPECT_EQ(pointer_to(further), moved);
  // The move took that release, which the page never saw: the press is
  // over all the same.
  EXPECT_EQ(start_dragging(page_), kNoHeldPress);
  EXPECT_EQ(pointer_to(dragged), moved);
  held_outside(moved);

  // A press the window saw whose release went elsewhere: no button is down.
  const std::unique_ptr<GdkEvent, decltype(&gdk_event_free)> event(gdk_event_new(GDK_BUTTON_PRESS),
                                                                   gdk_event_free);
  event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(page_))));
  event->button.time = GDK_CURRENT_TIME;
  event->button.x = press.x;
  event->button.y = press.y;
  event->button.button = 1;
  gdk_event_set_device(event.get(), pointer());
  gtk_main_do_event(event.get());
  EXPECT_EQ(start_dragging(page_), kNoHeldPress);
  EXPECT_EQ(pointer_to(further), moved);
}

// The start page's title strip still moves the window from a press on it.
TEST_F(StuckPageTest, TheStartPagesTitleStripMovesTheWindow) {
  ASSERT_NO_FATAL_FAILURE(place_window());
  varnel::desktop::show_start_page(*app_, std::nullopt);
  ASSERT_TRUE(pump_until([&] { return shown("start") && !shown("server-1"); }));
  const Point strip{200, 20};
  const Point moved{kWindowAt.x + kDrag.x, kWindowAt.y + kDrag.y};
  pointer_to(strip);
  button("mousedown");
  // The page asks for the move from its own press handler.
  ASSERT_TRUE(pump_until([&] { return moving(); }));
  pointer_to({strip.x + kDrag.x, strip.y + kDrag.y});
  EXPECT_TRUE(pump_until([&] { return window_origin() == moved; }));
  button("mouseup");
  EXPECT_EQ(pointer_to({strip.x + 2 * kDrag.x, strip.y + 2 * kDrag.y}), moved);
}

}  // namespace
