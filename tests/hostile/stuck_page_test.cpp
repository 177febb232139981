// Server pages that would hold the user: a page that is no client of the
// service and has no switcher, a page that takes every key. The home key
// still leads to the list of servers.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/lifecycle.hpp"
#include "desktop_fixture.hpp"
#include "fake_server.hpp"
#include "harness.hpp"

namespace {

using gui_test::press_key;
using gui_test::pump_pending;
using gui_test::pump_until;
using gui_test::run_js;
using gui_test::wait_loaded;
using nlohmann::json;
using testing_support::FakeServer;

const std::string kAppPage = "varnel://app/index.html";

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

  FakeServer server_;
  WebKitWebView* page_ = nullptr;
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

}  // namespace
