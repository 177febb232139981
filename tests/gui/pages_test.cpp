// Server pages in the running program: which page shows, the switcher menu,
// the last pages saved, idle pages closed, and the list commands.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/commands.hpp"
#include "desktop/lifecycle.hpp"
#include "desktop/menu.hpp"
#include "desktop/pages.hpp"
#include "desktop/run.hpp"
#include "desktop_fixture.hpp"
#include "fake_server.hpp"
#include "harness.hpp"
#include "platform/app.hpp"
#include "platform/webview.hpp"
#include "platform/window.hpp"
#include "servers/app_state.hpp"

namespace {

using namespace std::chrono_literals;
using gui_test::LoadCount;
using gui_test::pump_until;
using gui_test::run_js;
using gui_test::SaveWatch;
using gui_test::wait_loaded;
using nlohmann::json;
using varnel::desktop::Clock;
using varnel::desktop::Pages;
using varnel::desktop::PagesState;

// A server whose pages name where they are.
struct Site {
  testing_support::FakeServer server;
  Site() {
    server.routes().Get(".*", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content("<!doctype html><title>" + request.path + "</title><p>" + request.path,
                           "text/html");
    });
    server.start();
  }
  std::string origin() const { return server.origin(); }
  std::string host() const { return origin().substr(std::string("http://").size()); }
};

class PagesTest : public gui_test::DesktopTest {
 protected:
  // The three sites listed as Alpha, Beta and an untitled one.
  void given_three(const std::optional<int>& current) {
    json servers = json::array();
    const char* titles[] = {"Alpha", "Beta", ""};
    for (int i = 0; i < 3; ++i) {
      servers.push_back({{"origin", sites_[i].origin()}, {"title", titles[i]}});
    }
    given_store({{"servers", servers},
                 {"current", current ? json(sites_[*current].origin()) : json(nullptr)}});
  }

  std::optional<std::string> stored_last_url(int site) const {
    const json store = stored();
    for (const json& server : store["servers"]) {
      if (server["origin"] == sites_[site].origin() && server.contains("last_url")) {
        return server["last_url"].get<std::string>();
      }
    }
    return std::nullopt;
  }

  void start() {
    saves_ = std::make_unique<SaveWatch>(store_dir());
    DesktopTest::start();
  }

  using DesktopTest::label_of;
  std::optional<std::string> label_of(int site) const { return label_of(sites_[site].origin()); }

  // Chooses a server in the switcher, as the menu reports it.
  void choose(int site) {
    varnel::desktop::on_menu_event(*app_, {"server:" + sites_[site].origin()});
  }

  // Opens a page of a site in its loaded page, as a user following a link.
  void visit(int site, const std::string& path) {
    WebKitWebView* page = view(*label_of(site));
    webkit_web_view_load_uri(page, (sites_[site].origin() + path).c_str());
    ASSERT_TRUE(wait_loaded(page, sites_[site].origin() + path));
  }

  std::array<Site, 3> sites_;
  std::unique_ptr<SaveWatch> saves_;
  Clock::time_point now_ = Clock::now();
};

TEST_F(PagesTest, TheCurrentServerShowsAtStartAndTheSwitcherMovesBetweenPages) {
  given_three(0);
  start();
  // At start the current server is on screen, the start page behind it.
  ASSERT_TRUE(pump_until([&] { return view("server-1") != nullptr; }));
  ASSERT_TRUE(wait_loaded(view("server-1"), sites_[0].origin() + "/"));
  EXPECT_TRUE(shown("server-1"));
  EXPECT_FALSE(shown("start"));
  EXPECT_EQ(title(), "Alpha \u00b7 " + sites_[0].host());
  EXPECT_EQ(pages().visible, sites_[0].origin());
  visit(0, "/a/2");
  saves_->take();

  // Switching saves the page left once and hides it as it is.
  LoadCount alpha_loads(view("server-1"));
  choose(2);
  EXPECT_EQ(saves_->take(), 2);  // the choice made current, then the page left
  EXPECT_EQ(stored()["current"], sites_[2].origin());
  EXPECT_EQ(stored_last_url(0), sites_[0].origin() + "/a/2");
  ASSERT_TRUE(wait_loaded(view("server-2"), sites_[2].origin() + "/"));
  EXPECT_TRUE(shown("server-2"));
  EXPECT_FALSE(shown("server-1"));
  EXPECT_EQ(title(), sites_[2].host());
  EXPECT_EQ(alpha_loads.started, 0);

  // Back to the first: the same view with its document, no new load.
  choose(0);
  gui_test::pump_pending();
  EXPECT_TRUE(shown("server-1"));
  EXPECT_FALSE(shown("server-2"));
  EXPECT_EQ(webkit_web_view_get_uri(view("server-1")), sites_[0].origin() + "/a/2");
  EXPECT_EQ(alpha_loads.started, 0);
  saves_->take();

  // Choosing the page on screen sends it to the server's root, unsaved.
  choose(0);
  EXPECT_TRUE(wait_loaded(view("server-1"), sites_[0].origin() + "/"));
  EXPECT_EQ(saves_->take(), 0);

  // Manage and add show the start page, with and without the fragment.
  varnel::desktop::on_menu_event(*app_, {"add-server"});
  EXPECT_TRUE(wait_loaded(view("start"), "varnel://app/index.html#add"));
  EXPECT_TRUE(shown("start"));
  EXPECT_FALSE(shown("server-1"));
  EXPECT_EQ(title(), "Varnel");
  EXPECT_EQ(pages().visible, std::nullopt);
  varnel::desktop::on_menu_event(*app_, {"manage-servers"});
  EXPECT_TRUE(wait_loaded(view("start"), "varnel://app/index.html"));
  EXPECT_TRUE(shown("start"));

  // Unknown identifiers do nothing; an origin no longer listed is reported.
  testing::internal::CaptureStderr();
  varnel::desktop::on_menu_event(*app_, {"other"});
  varnel::desktop::on_menu_event(*app_, {"server:"});
  varnel::desktop::on_menu_event(*app_, {"server:https://gone.example"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            " is not in the server list.\nhttps://gone.example is not in the server list.\n");
  EXPECT_TRUE(shown("start"));

  // "reload" reloads the page on screen, here the start page.
  LoadCount start_loads(view("start"));
  LoadCount hidden_loads(view("server-1"));
  varnel::desktop::on_menu_event(*app_, {"reload"});
  EXPECT_TRUE(pump_until([&] { return start_loads.started == 1; }));
  EXPECT_EQ(hidden_loads.started, 0);
}

TEST_F(PagesTest, ClosingTheWindowSavesEveryLoadedPageOnce) {
  given_three(0);
  start();
  ASSERT_TRUE(pump_until([&] { return view("server-1") != nullptr; }));
  ASSERT_TRUE(wait_loaded(view("server-1"), sites_[0].origin() + "/"));
  for (int site : {1, 2}) {
    choose(site);
    ASSERT_TRUE(pump_until([&] { return label_of(site) && view(*label_of(site)); }));
    ASSERT_TRUE(wait_loaded(view(*label_of(site)), sites_[site].origin() + "/"));
  }
  for (int site : {0, 1, 2}) {
    visit(site, "/last/" + std::to_string(site));
  }
  saves_->take();

  ASSERT_TRUE(app_->window("main")->close().ok());
  ASSERT_TRUE(pump_until([&] { return app_->window("main") == nullptr; }));
  EXPECT_EQ(saves_->take(), 1);
  for (int site : {0, 1, 2}) {
    EXPECT_EQ(stored_last_url(site), sites_[site].origin() + "/last/" + std::to_string(site));
  }
  EXPECT_EQ(stored()["current"], sites_[2].origin());

  // The next run opens the current server where the user left it.
  stop();
  start();
  ASSERT_TRUE(pump_until([&] { return view("server-1") != nullptr; }));
  EXPECT_TRUE(wait_loaded(view("server-1"), sites_[2].origin() + "/last/2"));
  EXPECT_FALSE(shown("start"));
}

TEST_F(PagesTest, TheEnginesCacheGoesToTheCacheHomeAndStaysOutOfTheData) {
  given_three(0);
  const std::filesystem::path own_cache = home_.root() / "xdg-cache";
  for (const std::optional<std::filesystem::path>& xdg_cache :
       {std::optional<std::filesystem::path>(), std::optional(own_cache)}) {
    if (xdg_cache) {
      setenv("XDG_CACHE_HOME", xdg_cache->c_str(), 1);
    }
    const std::filesystem::path cache =
        xdg_cache.value_or(home_.cache_home()) / "net.varnel.desktop";
    start();
    ASSERT_TRUE(pump_until([&] { return view("server-1") != nullptr; }));
    ASSERT_TRUE(wait_loaded(view("server-1"), sites_[0].origin() + "/"));
    EXPECT_TRUE(pump_until([&] {
      std::error_code ignored;
      return !std::filesystem::is_empty(cache, ignored) && !ignored;
    })) << cache;
    stop();
  }
  unsetenv("XDG_CACHE_HOME");
  // Cookies and local storage stay with the data; nothing cached joins them.
  const std::filesystem::path data = store_dir();
  EXPECT_TRUE(std::filesystem::exists(data / "webkit"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
    EXPECT_EQ(entry.path().filename().string().find("cache"), std::string::npos) << entry.path();
  }
}

TEST_F(PagesTest, APageThatCannotBeMadeBringsTheStartPageBack) {
  given_three(0);
  start();
  ASSERT_TRUE(pump_until([&] { return view("server-1") != nullptr; }));
  ASSERT_TRUE(wait_loaded(view("server-1"), sites_[0].origin() + "/"));
  // The label the next page would get is taken, so making it fails.
  const auto taken = app_->window("main")->add_webview(
      varnel::platform::WebViewSpec{"server-2", "about:blank", "", false, {}, {}, {}},
      varnel::platform::LogicalPosition{}, varnel::platform::LogicalSize{10, 10});
  ASSERT_TRUE(taken.ok()) << taken.error();

  const varnel::Result<void> shown_beta = varnel::desktop::show_server(*app_, sites_[1].origin());
  ASSERT_FALSE(shown_beta.ok());
  EXPECT_EQ(shown_beta.error(), "a web view labelled server-2 exists already");
  EXPECT_EQ(label_of(1), std::nullopt);
  EXPECT_EQ(pages().visible, std::nullopt);
  EXPECT_EQ(title(), "Varnel");
  EXPECT_TRUE(shown("start"));
  EXPECT_FALSE(shown("server-1"));
  // The page left is put away as any page hidden.
  ASSERT_TRUE(live_page(sites_[0].origin()).has_value());
  EXPECT_TRUE(live_page(sites_[0].origin())->hidden_at.has_value());
  EXPECT_TRUE(wait_loaded(view("start"), "varnel://app/index.html"));
}

TEST_F(PagesTest, PagesHiddenForAnHourAreClosedAndReloadsWaitUntilHidden) {
  given_three(0);
  start();
  ASSERT_TRUE(pump_until([&] { return view("server-1") != nullptr; }));
  // The fixture outlives the app, so the clock stays valid to the end.
  Clock::time_point& now = now_;
  app_->state<Pages>()->with_state(
      [this](PagesState& state) { state.live_pages.now = [this] { return now_; }; });

  // A build change while on screen waits for the page to be hidden.
  const std::string alpha = sites_[0].origin();
  app_->state<Pages>()->with_state([&](PagesState& state) {
    EXPECT_FALSE(state.live_pages.server_build(alpha, "1"));
    EXPECT_FALSE(state.live_pages.server_build(alpha, "2"));
  });
  ASSERT_TRUE(wait_loaded(view("server-1"), alpha + "/"));
  visit(0, "/kept");
  LoadCount alpha_loads(view("server-1"));
  choose(1);
  ASSERT_TRUE(pump_until([&] { return view("server-2") != nullptr; }));
  EXPECT_TRUE(pump_until([&] { return alpha_loads.started == 1; }));
  now += 1s;
  varnel::desktop::show_start_page(*app_, std::nullopt);
  gui_test::pump_pending();
  EXPECT_EQ(alpha_loads.started, 1);
  saves_->take();

  // Alpha was hidden an hour less a second ago, Beta a second later.
  now += 3598s;
  varnel::desktop::close_idle_pages(*app_);
  EXPECT_NE(view("server-1"), nullptr);
  EXPECT_EQ(saves_->take(), 0);

  now += 1s;
  visit(0, "/kept/later");
  varnel::desktop::close_idle_pages(*app_);
  EXPECT_EQ(view("server-1"), nullptr);
  EXPECT_NE(view("server-2"), nullptr);
  EXPECT_EQ(label_of(0), std::nullopt);
  EXPECT_EQ(saves_->take(), 1);
  EXPECT_EQ(stored_last_url(0), alpha + "/kept/later");

  // Shown again, it gets a new page with a new label, where it was left.
  choose(0);
  ASSERT_TRUE(pump_until([&] { return view("server-3") != nullptr; }));
  EXPECT_TRUE(wait_loaded(view("server-3"), alpha + "/kept/later"));
  EXPECT_EQ(label_of(0), "server-3");
}

// The real menu on screen, if any.
GtkMenu* popped_up_menu() {
  const std::vector<GtkMenu*> shown = gui_test::menus(true);
  return shown.empty() ? nullptr : shown.back();
}

struct Entry {
  std::string text;  // "-" for a separator
  bool checked = false;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> entries(GtkMenu* menu) {
  std::vector<Entry> result;
  for (GtkWidget* widget : gui_test::menu_entries(menu)) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
      result.push_back({"-", false});
    } else {
      const bool checked = GTK_IS_CHECK_MENU_ITEM(widget) &&
                           gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
      result.push_back({gtk_menu_item_get_label(GTK_MENU_ITEM(widget)), checked});
    }
  }
  return result;
}

GtkWidget* entry_named(GtkMenu* menu, const std::string& text) {
  for (GtkWidget* widget : gui_test::menu_entries(menu)) {
    if (!GTK_IS_SEPARATOR_MENU_ITEM(widget) &&
        gtk_menu_item_get_label(GTK_MENU_ITEM(widget)) == text) {
      return widget;
    }
  }
  return nullptr;
}

TEST_F(PagesTest, AServerPageOpensTheSwitcherAndAChoiceArrivesAsAnEvent) {
  given_three(1);
  start();
  ASSERT_TRUE(pump_until([&] { return view("server-1") != nullptr; }));
  WebKitWebView* beta = view("server-1");
  ASSERT_TRUE(wait_loaded(beta, sites_[1].origin() + "/"));

  EXPECT_EQ(run_js(beta, "return await __VARNEL_DESKTOP__.serverCount();"), 3);
  EXPECT_EQ(run_js(beta, "return await __VARNEL_DESKTOP__.showServerSwitcher(12, 30.5);"), nullptr);
  GtkMenu* menu = popped_up_menu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(entries(menu), (std::vector<Entry>{{"Alpha (" + sites_[0].host() + ")", false},
                                               {"Beta (" + sites_[1].host() + ")", true},
                                               {sites_[2].host(), false},
                                               {"-", false},
                                               {"Add Server\u2026", false},
                                               {"Manage Servers\u2026", false}}));

  // Alpha leaves the list while the menu is open; choosing it changes nothing.
  app_->state<varnel::servers::AppState>()->with_list(
      [&](varnel::servers::ServerList& list) { list.remove(sites_[0].origin()); });
  saves_->take();
  testing::internal::CaptureStderr();
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu),
                               entry_named(menu, "Alpha (" + sites_[0].host() + ")"), TRUE);
  gui_test::pump_pending();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            sites_[0].origin() + " is not in the server list.\n");
  EXPECT_EQ(saves_->take(), 1);
  EXPECT_TRUE(shown("server-1"));
  EXPECT_EQ(popped_up_menu(), nullptr);

  // The untitled server, chosen from a fresh menu, comes on screen.
  EXPECT_EQ(run_js(beta, "return await __VARNEL_DESKTOP__.showServerSwitcher(1, 1);"), nullptr);
  menu = popped_up_menu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(entries(menu).size(), 5u);
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), entry_named(menu, sites_[2].host()), TRUE);
  ASSERT_TRUE(pump_until([&] { return shown("server-2"); }));
  EXPECT_FALSE(shown("server-1"));
  EXPECT_EQ(stored()["current"], sites_[2].origin());
}

TEST_F(PagesTest, TheListCommandsAndTheirArgumentErrors) {
  start();
  WebKitWebView* start_page = view("start");
  ASSERT_TRUE(wait_loaded(start_page, "varnel://app/index.html"));
  const auto call = [&](const std::string& command, const std::string& args) {
    return run_js(start_page, "try { return {reply: await __VARNEL_SHELL__.invoke('" + command +
                                  "', " + args + ")}; } catch (error) { return {error}; }");
  };
  EXPECT_EQ(call("server_count", "{}"), json({{"reply", 0}}));
  EXPECT_EQ(call("list_servers", "{}"),
            json({{"reply", {{"servers", json::array()}, {"current", nullptr}}}}));
  // Only the exact names are handled; the shell answers the rest as not found.
  for (const std::string name : {"Server_count", "server_count ", "server_coun", "list_server",
                                 "show_server_switche", "add_serverx"}) {
    varnel::platform::Invocation invocation{*app_, name, json::object(), {}, "start", "main"};
    EXPECT_FALSE(varnel::desktop::command_handler(invocation)) << name;
  }
  const std::string switcher = "show_server_switcher";
  const json number_error = {
      {"error", varnel::platform::argument_message(switcher, "x", "a number")}};
  EXPECT_EQ(call(switcher, "{x: '1', y: '2'}"), number_error);
  EXPECT_EQ(call(switcher, "{}"), number_error);
  EXPECT_EQ(call(switcher, "{x: 1}"),
            json({{"error", varnel::platform::argument_message(switcher, "y", "a number")}}));
  EXPECT_EQ(popped_up_menu(), nullptr);

  // Calls sent together each get their own answer.
  const json together = run_js(start_page, R"js(
    const shell = __VARNEL_SHELL__;
    const settle = (promise) => promise.then((reply) => ({reply}), (error) => ({error}));
    return await Promise.all([
      settle(shell.invoke('show_server_switcher', {x: 1})),
      settle(shell.invoke('server_count')),
      settle(shell.invoke('open_server', {origin: 7})),
      settle(shell.invoke('list_servers', {ignored: true})),
    ]);)js");
  EXPECT_EQ(
      together,
      json::array(
          {{{"error", varnel::platform::argument_message(switcher, "y", "a number")}},
           {{"reply", 0}},
           {{"error", varnel::platform::argument_message("open_server", "origin", "a string")}},
           {{"reply", {{"servers", json::array()}, {"current", nullptr}}}}}));

  // An empty list gives a switcher of the two fixed entries; integers and
  // fractions alike place it.
  EXPECT_EQ(call(switcher, "{x: 10, y: 20.75}"), json({{"reply", nullptr}}));
  GtkMenu* menu = popped_up_menu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(entries(menu),
            (std::vector<Entry>{{"Add Server\u2026", false}, {"Manage Servers\u2026", false}}));
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), entry_named(menu, "Add Server\u2026"), TRUE);
  EXPECT_TRUE(wait_loaded(start_page, "varnel://app/index.html#add"));
}

TEST_F(PagesTest, TheStartPageShownAgainRoutesWithoutLoadingItsDocumentAnew) {
  given_store({{"servers", {{{"origin", sites_[0].origin()}, {"title", "Alpha"}}}},
               {"current", sites_[0].origin()}});
  start();
  ASSERT_TRUE(pump_until([&] { return shown("server-1"); }));
  WebKitWebView* start_page = view("start");
  ASSERT_TRUE(wait_loaded(start_page, "varnel://app/index.html"));
  run_js(start_page, "window.kept = 'the first document';");

  struct Case {
    const char* event;
    const char* url;
    const char* view;
  };
  // Each from the fragment the one before left, the same one included.
  const Case cases[] = {
      {"manage-servers", "varnel://app/index.html", "servers-view"},
      {"add-server", "varnel://app/index.html#add", "connect-view"},
      {"add-server", "varnel://app/index.html#add", "connect-view"},
      {"manage-servers", "varnel://app/index.html", "servers-view"},
      {"manage-servers", "varnel://app/index.html", "servers-view"},
  };
  std::size_t listed = 1;
  const auto show = [&](const Case& c) {
    // A server listed meanwhile, and both views hidden by hand: only a
    // routing that reads the list shows one of them with every row.
    const std::string origin = "https://s" + std::to_string(++listed) + ".example";
    app_->state<varnel::servers::AppState>()->with_list([&](varnel::servers::ServerList& list) {
      list.servers.push_back({origin, "S", std::nullopt});
    });
    run_js(start_page,
           "document.getElementById('connect-view').hidden = true;"
           "document.getElementById('servers-view').hidden = true;");
    varnel::desktop::on_menu_event(*app_, {c.event});
    EXPECT_TRUE(shown("start")) << c.event;
    ASSERT_TRUE(wait_loaded(start_page, c.url)) << c.event;
    std::string routed = std::string("!document.getElementById('") + c.view + "').hidden";
    if (std::string(c.view) == "servers-view") {
      routed += " && document.querySelectorAll('.row').length === " + std::to_string(listed);
    }
    EXPECT_TRUE(pump_until([&] { return run_js(start_page, "return " + routed + ";") == true; }))
        << c.event << " " << c.url;
  };
  for (const Case& c : cases) {
    show(c);
    EXPECT_EQ(run_js(start_page, "return window.kept;"), "the first document") << c.event;
  }

  // The engine refuses history changes that come too often; the page still
  // comes to its address and routes.
  run_js(start_page,
         "for (let i = 0; i < 200; ++i) { try { history.replaceState(null, ''); } catch {} }");
  show({"add-server", "varnel://app/index.html#add", "connect-view"});
  show({"manage-servers", "varnel://app/index.html", "servers-view"});
}

TEST_F(PagesTest, TheSwitcherWithoutACurrentServerAndWithoutTheWindow) {
  given_three(std::nullopt);
  start();
  WebKitWebView* start_page = view("start");
  ASSERT_TRUE(wait_loaded(start_page, "varnel://app/index.html"));
  EXPECT_EQ(pages().visible, std::nullopt);
  EXPECT_EQ(run_js(start_page,
                   "return await __VARNEL_SHELL__.invoke('show_server_switcher', "
                   "{x: 5, y: 5});"),
            nullptr);
  GtkMenu* menu = popped_up_menu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(entries(menu), (std::vector<Entry>{{"Alpha (" + sites_[0].host() + ")", false},
                                               {"Beta (" + sites_[1].host() + ")", false},
                                               {sites_[2].host(), false},
                                               {"-", false},
                                               {"Add Server\u2026", false},
                                               {"Manage Servers\u2026", false}}));
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
  ASSERT_TRUE(pump_until([] { return popped_up_menu() == nullptr; }));

  ASSERT_TRUE(app_->window("main")->close().ok());
  ASSERT_TRUE(pump_until([&] { return app_->window("main") == nullptr; }));
  std::optional<varnel::desktop::Reply> reply;
  std::thread worker([&] { reply = varnel::desktop::show_server_switcher(*app_, "start", 0, 0); });
  worker.join();
  ASSERT_TRUE(reply.has_value());
  ASSERT_FALSE(reply->ok());
  EXPECT_EQ(reply->error(), "The main window does not exist.");
}

}  // namespace
