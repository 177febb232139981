// A server page may make the window fullscreen, as in a browser. The
// fullscreen is that page's: once the page is no longer the one on screen,
// closed or its engine process gone, the window leaves it. Fullscreen needs a
// window manager, which would change the other tests on the shared display,
// so these run on a display of their own with openbox.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/lifecycle.hpp"
#include "desktop_fixture.hpp"
#include "fake_server.hpp"
#include "harness.hpp"
#include "platform/gobject.hpp"
#include "session.hpp"

namespace {

using gui_test::press_key;
using gui_test::pump_until;
using gui_test::run_js;
using gui_test::wait_loaded;
using testing_support::FakeServer;

const std::string kAppPage = "varnel://app/index.html";

// A film: the whole page is its play button, which asks for fullscreen.
const char* kFilmPage = R"html(<!doctype html><title>film</title>
<body style="margin:0"><button style="width:100vw;height:100vh"
  onclick="document.documentElement.requestFullscreen().catch(() => {})">play</button>)html";

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

// An X server and openbox for this process, made its display before GTK
// opens one.
class OwnDisplay : public testing::Environment {
 public:
  void SetUp() override {
    const std::filesystem::path log = std::filesystem::temp_directory_path() /
                                      ("varnel-fullscreen-x-" + std::to_string(::getpid()));
    display_.emplace(log);
    ASSERT_FALSE(display_->name().empty()) << "no X server, see " << log;
    setenv("DISPLAY", display_->name().c_str(), 1);
    const std::vector<std::string> env = {"PATH=" + env_or("PATH", "/usr/bin:/bin"),
                                          "HOME=" + env_or("HOME", "/tmp"),
                                          "DISPLAY=" + display_->name()};
    manager_.emplace(e2e::Child::Options{.argv = {"openbox", "--sm-disable"},
                                         .env = env,
                                         .out = log,
                                         .err = log,
                                         .own_group = true,
                                         .pass_fd = std::nullopt});
    // The manager is in charge once it names itself on the root window.
    ASSERT_TRUE(e2e::eventually([&] {
      const std::optional<std::string> root =
          e2e::run_tool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, env);
      return root && root->find("window id") != std::string::npos;
    })) << "openbox did not start, see "
        << log;
  }

  void TearDown() override {
    manager_.reset();
    display_.reset();
  }

 private:
  std::optional<e2e::VirtualDisplay> display_;
  std::optional<e2e::Child> manager_;
};

const auto* const own_display = testing::AddGlobalTestEnvironment(new OwnDisplay);

class FullscreenTest : public gui_test::DesktopTest {
 protected:
  void SetUp() override {
    for (FakeServer* server : {&film_, &other_film_}) {
      server->routes().Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(kFilmPage, "text/html");
      });
      server->start();
    }
    given_store({{"servers",
                  {{{"origin", film_.origin()}, {"title", "Film"}},
                   {{"origin", other_film_.origin()}, {"title", "Other film"}}}},
                 {"current", film_.origin()}});
    start();
    ASSERT_TRUE(pump_until([&] { return page(film_) != nullptr; }));
    ASSERT_TRUE(wait_loaded(page(film_), film_.origin() + "/"));
    ASSERT_TRUE(wait_loaded(view("start"), kAppPage));
  }

  GtkWidget* window() const { return GTK_WIDGET(app_->window("main")->native()); }

  bool fullscreen() const {
    return (gdk_window_get_state(gtk_widget_get_window(window())) & GDK_WINDOW_STATE_FULLSCREEN) !=
           0;
  }

  // A server's page; its label changes when it is made anew.
  WebKitWebView* page(const FakeServer& server) const {
    const std::optional<std::string> label = label_of(server.origin());
    return label ? view(*label) : nullptr;
  }
  bool on_screen(const FakeServer& server) const {
    WebKitWebView* shown_page = page(server);
    return shown_page != nullptr && gtk_widget_get_visible(GTK_WIDGET(shown_page)) &&
           !shown("start");
  }

  // The server's page on screen, loaded.
  void show(const FakeServer& server) {
    if (!on_screen(server)) {
      ASSERT_TRUE(varnel::desktop::open_origin(*app_, server.origin()).ok());
    }
    ASSERT_TRUE(pump_until([&] { return on_screen(server); }));
    ASSERT_TRUE(wait_loaded(page(server), server.origin() + "/"));
  }

  // Real input, through the window manager.
  static void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    std::vector<gchar*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    gint status = 0;
    GError* error = nullptr;
    const bool ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                  nullptr, nullptr, nullptr, &status, &error);
    ASSERT_TRUE(ran) << varnel::platform::take_message(error);
    ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr));
  }

  // The user clicks the play button of the page on screen.
  void click_play() {
    gint x = 0;
    gint y = 0;
    gdk_window_get_origin(gtk_widget_get_window(window()), &x, &y);
    xdotool({"mousemove", std::to_string(x + 40), std::to_string(y + 40), "click", "1"});
  }

  // The user leaves with Escape, once the page is in; it then goes at once.
  void escape() {
    ASSERT_TRUE(pump_until([&] {
      return run_js(page(film_), "return document.fullscreenElement !== null;") == true;
    }));
    xdotool({"key", "Escape"});
    ASSERT_TRUE(pump_until([&] { return !fullscreen(); }));
  }

  void play(const FakeServer& server) {
    show(server);
    click_play();
    ASSERT_TRUE(pump_until([&] { return fullscreen(); }));
  }

  FakeServer film_;
  FakeServer other_film_;
};

// Every way a page leaves the screen or goes away takes its fullscreen along,
// also just after the user left it: the engine is still busy leaving then.
TEST_F(FullscreenTest, ThePageThatLeavesTheScreenTakesItsFullscreenAlong) {
  struct Case {
    std::string name;
    const FakeServer* server;
    std::function<void()> away;
  };
  const std::vector<Case> cases = {
      {"Alt+Home", &film_, [&] { press_key(window(), GDK_KEY_Home, GDK_MOD1_MASK); }},
      {"Escape, then Alt+Home", &film_,
       [&] {
         escape();
         press_key(window(), GDK_KEY_Home, GDK_MOD1_MASK);
       }},
      {"Escape, then closed", &film_,
       [&] {
         escape();
         varnel::desktop::close_failed_page(*app_, *label_of(film_.origin()),
                                            {film_.origin() + "/", "gone"});
       }},
      {"closed after a failed load", &film_,
       [&] {
         varnel::desktop::close_failed_page(*app_, *label_of(film_.origin()),
                                            {film_.origin() + "/", "gone"});
       }},
      {"its server removed", &other_film_,
       [&] {
         run_js(view("start"), "__VARNEL_SHELL__.invoke('remove_server', {origin: '" +
                                   other_film_.origin() + "'}); return null;");
       }},
      // The engine takes no fullscreen request of this view again: last.
      {"its engine process ended", &film_,
       [&] { webkit_web_view_terminate_web_process(page(film_)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    play(*c.server);
    c.away();
    EXPECT_TRUE(pump_until([&] { return !fullscreen(); }));
  }
}

}  // namespace
