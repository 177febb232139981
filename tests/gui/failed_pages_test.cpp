// Server pages whose main document does not load: the page goes away, the
// start page comes back with the server still listed and current, and the
// server opens again once it answers. Failures of frames and subresources,
// replaced loads and refused navigations leave the page alone. A page whose
// engine process ended loads again when on screen, and goes when hidden or
// when its process keeps ending.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/lifecycle.hpp"
#include "desktop/menu.hpp"
#include "desktop_fixture.hpp"
#include "fake_server.hpp"
#include "harness.hpp"

namespace {

using gui_test::LoadCount;
using gui_test::press_key;
using gui_test::pump_pending;
using gui_test::pump_until;
using gui_test::run_js;
using gui_test::wait_loaded;
using nlohmann::json;
using testing_support::FakeServer;

// A server of the service that answers its pages and metadata with `status`,
// as a reverse proxy does while its backend is down, and can go down itself.
// A few paths fail or turn into downloads of their own accord.
class Site {
 public:
  explicit Site(std::string title) : title_(std::move(title)) {
    httplib::Server& routes = server_.routes();
    // The engine keeps connections open; a stop waits for them to idle out.
    routes.set_keep_alive_timeout(1);
    routes.Get("/api/v1/instance", [this](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content(json({{"title", title_}, {"short_description", "Hi"}}).dump(),
                           "application/json");
    });
    routes.Get("/download", [](const httplib::Request&, httplib::Response& response) {
      response.set_header("Content-Disposition", "attachment; filename=\"notes.txt\"");
      response.set_content("notes", "text/plain");
    });
    routes.Get("/slow", [this](const httplib::Request&, httplib::Response& response) {
      server_.hold();
      response.set_content("<!doctype html><title>slow</title>", "text/html");
    });
    routes.Get("/framed", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content("<!doctype html><iframe src=\"" + frame_url +
                               "\"></iframe><iframe src=\"/bad-gateway\"></iframe>"
                               "<img src=\"/bad-gateway\">",
                           "text/html");
    });
    routes.Get("/(missing|bad-gateway)",
               [](const httplib::Request& request, httplib::Response& response) {
                 response.status = request.path == "/missing" ? 404 : 502;
                 response.set_content("<!doctype html><title>no</title>", "text/html");
               });
    routes.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      response.status = status;
      response.set_header("Cache-Control", "no-store");
      response.set_content("<!doctype html><title>" + request.path + "</title>", "text/html");
    });
    server_.start();
  }

  std::string origin() const { return server_.origin(); }
  std::string host() const { return origin().substr(std::string("http://").size()); }
  const std::string& title() const { return title_; }
  std::string window_title() const { return title_ + " \u00b7 " + host(); }
  FakeServer& server() { return server_; }

  std::atomic<int> status = 200;
  // Where the page "/framed" points its first frame.
  std::string frame_url;

 private:
  std::string title_;
  FakeServer server_;
};

class FailedPagesTest : public gui_test::DesktopTest {
 protected:
  // The store: every site listed, the first current with a last page.
  json given_sites(const std::vector<Site*>& sites) {
    json servers = json::array();
    for (Site* site : sites) {
      servers.push_back({{"origin", site->origin()}, {"title", site->title()}});
    }
    servers[0]["last_url"] = sites[0]->origin() + "/kept";
    const json store = {{"servers", servers}, {"current", sites[0]->origin()}};
    given_store(store);
    return store;
  }

  // The start page's views and its rows' who column and badge, once the
  // rows read `who`; the last state seen otherwise.
  json start_page_state(const json& who) {
    json state;
    pump_until([&] {
      if (!start_page_settled()) {
        return false;
      }
      state = run_js(view("start"), R"js(
        const rows = [...document.querySelectorAll('#server-list .row')];
        return {
          servers: !document.getElementById('servers-view').hidden,
          connect: !document.getElementById('connect-view').hidden,
          who: rows.map((row) => row.querySelector('.who').textContent),
          current: rows.map((row) => row.querySelector('.current') !== null),
        };)js");
      return state["who"] == who;
    });
    return state;
  }
};

// How the current server's page fails.
enum class Failure { kClosedAtStart, kBadGatewayAtStart, kStoppedThenReloaded };

TEST_F(FailedPagesTest, AFailedPageBringsBackTheServersViewAndTheServerOpensAgain) {
  for (const Failure failure :
       {Failure::kClosedAtStart, Failure::kBadGatewayAtStart, Failure::kStoppedThenReloaded}) {
    SCOPED_TRACE(static_cast<int>(failure));
    Site site("Alpha");
    const json store = given_sites({&site});
    const std::string kept = site.origin() + "/kept";
    std::string failed = kept;
    if (failure == Failure::kClosedAtStart) {
      site.server().stop();
    } else if (failure == Failure::kBadGatewayAtStart) {
      site.status = 502;
    }
    testing::internal::CaptureStderr();
    start();
    ASSERT_TRUE(pump_until([&] { return view("server-1") != nullptr; }));
    if (failure == Failure::kStoppedThenReloaded) {
      ASSERT_TRUE(wait_loaded(view("server-1"), kept));
      EXPECT_EQ(title(), site.window_title());
      // The user moves on within the page; the failed page is not kept.
      failed = site.origin() + "/elsewhere";
      webkit_web_view_load_uri(view("server-1"), failed.c_str());
      ASSERT_TRUE(wait_loaded(view("server-1"), failed));
      site.server().stop();
      // F5, as the page's own key handler takes it.
      run_js(view("server-1"), "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'F5'}));");
    }

    ASSERT_TRUE(pump_until([&] { return view("server-1") == nullptr && shown("start"); }));
    EXPECT_EQ(title(), "Varnel");
    EXPECT_EQ(pages().visible, std::nullopt);
    EXPECT_EQ(live_page(site.origin()), std::nullopt);
    const json state = start_page_state(json::array({"Cannot reach the server"}));
    EXPECT_EQ(state["who"], json::array({"Cannot reach the server"})) << state;
    EXPECT_EQ(state["current"], json::array({true}));
    EXPECT_EQ(state["servers"], true);
    EXPECT_EQ(state["connect"], false);
    EXPECT_EQ(stored(), store);
    const std::string errors = gui_test::program_errors(testing::internal::GetCapturedStderr());
    EXPECT_TRUE(errors.starts_with("cannot load " + failed + ": ")) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    if (failure == Failure::kBadGatewayAtStart) {
      EXPECT_EQ(errors, "cannot load " + kept + ": the server answered with status 502\n");
    }

    // Once the server answers, opening it loads its page afresh.
    if (failure == Failure::kBadGatewayAtStart) {
      site.status = 200;
    } else {
      site.server().start();
    }
    ASSERT_TRUE(open_first_row());
    ASSERT_TRUE(pump_until([&] { return view("server-2") != nullptr; }));
    EXPECT_TRUE(wait_loaded(view("server-2"), kept));
    EXPECT_TRUE(shown("server-2"));
    EXPECT_FALSE(shown("start"));
    EXPECT_EQ(title(), site.window_title());
    EXPECT_EQ(stored(), store);
    stop();
  }
}

// The background check reloads a hidden page; when that fails, the page goes
// quietly and the page on screen stays.
TEST_F(FailedPagesTest, AHiddenPageWhoseReloadFailsIsClosedWithoutShowingAnything) {
  Site alpha("Alpha");
  Site beta("Beta");
  given_sites({&alpha, &beta});
  start();
  ASSERT_TRUE(pump_until([&] { return view("server-1") != nullptr; }));
  ASSERT_TRUE(wait_loaded(view("server-1"), alpha.origin() + "/kept"));
  varnel::desktop::on_menu_event(*app_, {"server:" + beta.origin()});
  ASSERT_TRUE(pump_until([&] { return view("server-2") != nullptr; }));
  ASSERT_TRUE(wait_loaded(view("server-2"), beta.origin() + "/"));
  const json store = stored();
  ASSERT_EQ(store["servers"][0]["last_url"], alpha.origin() + "/kept");

  alpha.server().stop();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(app_->webview("server-1")->reload().ok());
  ASSERT_TRUE(pump_until([&] { return view("server-1") == nullptr; }));
  pump_pending();
  EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("cannot load " + alpha.origin() +
                                                                 "/kept: "));
  EXPECT_EQ(live_page(alpha.origin()), std::nullopt);
  EXPECT_EQ(pages().visible, beta.origin());
  EXPECT_TRUE(shown("server-2"));
  EXPECT_FALSE(shown("start"));
  EXPECT_EQ(title(), beta.window_title());
  EXPECT_EQ(stored(), store);
}

// None of these is a failure of the page: it stays on screen, unreported.
TEST_F(FailedPagesTest, WhatIsNoFailureLeavesThePageOnScreen) {
  Site site("Alpha");
  given_sites({&site});
  {
    FakeServer gone;
    gone.start();
    site.frame_url = gone.origin() + "/";
  }
  testing::internal::CaptureStderr();
  start();
  ASSERT_TRUE(pump_until([&] { return view("server-1") != nullptr; }));
  WebKitWebView* page = view("server-1");
  ASSERT_TRUE(wait_loaded(page, site.origin() + "/kept"));
  int downloads = 0;
  WebKitWebContext* context = webkit_web_view_get_context(page);
  const gulong counting = g_signal_connect(
      context, "download-started",
      G_CALLBACK(+[](WebKitWebContext*, WebKitDownload*, int* count) { ++*count; }), &downloads);
  gui_test::PolicyWatch policy(page);
  // Main-document loads the engine reported as failed and the shell let be.
  int failed_loads = 0;
  const gulong counting_failures =
      g_signal_connect(page, "load-failed",
                       G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError*, int* count) {
                         ++*count;
                         return FALSE;
                       }),
                       &failed_loads);

  const std::string origin = site.origin();
  struct Case {
    const char* what;
    std::string script;          // run in the page
    std::function<bool()> done;  // the case has played out
  };
  const std::vector<Case> cases = {
      {"a page the server does not have", "location.href = '/missing';",
       [&] { return wait_loaded(page, origin + "/missing"); }},
      {"frames that fail and an image answered 502", "location.href = '/framed';",
       [&] { return wait_loaded(page, origin + "/framed"); }},
      {"a load that became a download", "location.href = '/download';",
       [&] { return pump_until([&] { return downloads == 1; }); }},
      {"an address the engine does not show", "location.href = 'mailto:someone@example.com';",
       [&] { return pump_until([&] { return failed_loads == 2; }); }},
      {"a navigation the shell refuses", "location.href = 'varnel://app/index.html';",
       [&] { return pump_until([&] { return policy.asked("varnel://app/index.html"); }); }},
      {"a load replaced by another", "location.href = '/slow';",
       [&] {
         return pump_until([&] { return site.server().held() == 1; }) &&
                run_js(page, "location.href = '/next';") == nullptr &&
                wait_loaded(page, origin + "/next");
       }},
  };
  int step = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run_js(page, c.script);
    ASSERT_TRUE(c.done());
    // A load after the case: anything the case set off has run by its end.
    const std::string after = origin + "/after-" + std::to_string(++step);
    webkit_web_view_load_uri(page, after.c_str());
    ASSERT_TRUE(wait_loaded(page, after));
    pump_pending();
    ASSERT_EQ(view("server-1"), page);
    EXPECT_TRUE(shown("server-1"));
    EXPECT_EQ(pages().visible, origin);
    EXPECT_EQ(title(), site.window_title());
  }
  g_signal_handler_disconnect(context, counting);
  g_signal_handler_disconnect(page, counting_failures);
  site.server().release();
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("cannot load"), std::string::npos);
}

}  // namespace

namespace {

// The engine's page processes under this one, found as a user finds them.
std::vector<pid_t> page_processes() {
  struct Process {
    pid_t pid;
    pid_t parent;
    std::string name;
  };
  std::vector<Process> all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) {
      continue;
    }
    // "pid (name) state parent ...", the name in parentheses of its own.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
      continue;
    }
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    all.push_back(
        {std::stoi(stat.substr(0, open)), parent, stat.substr(open + 1, close - open - 1)});
  }
  const auto ours = [&all](pid_t pid) {
    for (int depth = 0; depth < 8 && pid > 1; ++depth) {
      const auto found =
          std::find_if(all.begin(), all.end(), [pid](const Process& p) { return p.pid == pid; });
      if (found == all.end()) {
        return false;
      }
      pid = found->parent;
      if (pid == getpid()) {
        return true;
      }
    }
    return false;
  };
  std::vector<pid_t> pages;
  for (const Process& p : all) {
    // The kernel keeps 15 bytes of a process name.
    if (p.name == "WebKitWebProces" && ours(p.pid)) {
      pages.push_back(p.pid);
    }
  }
  return pages;
}

// Counts the ends of a view's engine process.
class EndCount {
 public:
  explicit EndCount(WebKitWebView* view) : view_(WEBKIT_WEB_VIEW(g_object_ref(view))) {
    handler_ = g_signal_connect(view, "web-process-terminated",
                                G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason,
                                               int* count) { ++*count; }),
                                &ends);
  }
  ~EndCount() {
    // A view closed meanwhile has let go of its handlers.
    if (g_signal_handler_is_connected(view_, handler_)) {
      g_signal_handler_disconnect(view_, handler_);
    }
    g_object_unref(view_);
  }
  EndCount(const EndCount&) = delete;
  EndCount& operator=(const EndCount&) = delete;

  int ends = 0;

 private:
  WebKitWebView* view_;
  gulong handler_ = 0;
};

// Every page process killed, as the out-of-memory killer does: the page on
// screen loads again and answers its keys; a hidden server page is gone,
// and opening its server makes it afresh; the start page answers wherever it
// was.
TEST_F(FailedPagesTest, APageWhoseEngineProcessWasKilledAnswersAgain) {
  for (const bool server_on_screen : {true, false}) {
    SCOPED_TRACE(server_on_screen ? "a server page on screen" : "the start page on screen");
    Site site("Alpha");
    const json store = given_sites({&site});
    const std::string kept = site.origin() + "/kept";
    start();
    ASSERT_TRUE(pump_until([&] { return view("server-1") != nullptr; }));
    WebKitWebView* page = view("server-1");
    ASSERT_TRUE(wait_loaded(page, kept));
    WebKitWebView* start_page = view("start");
    if (!server_on_screen) {
      press_key(GTK_WIDGET(page), GDK_KEY_Home, GDK_MOD1_MASK);
      ASSERT_TRUE(pump_until([&] { return shown("start") && start_page_settled(); }));
    }
    ASSERT_TRUE(pump_until([&] { return start_page_settled(); }));
    EndCount start_ends(start_page);
    EndCount page_ends(page);
    LoadCount start_loads(start_page);
    LoadCount page_loads(page);
    testing::internal::CaptureStderr();

    const std::vector<pid_t> killed = page_processes();
    ASSERT_FALSE(killed.empty());
    for (const pid_t pid : killed) {
      ASSERT_EQ(kill(pid, SIGKILL), 0);
    }
    ASSERT_TRUE(pump_until([&] { return start_ends.ends == 1 && page_ends.ends == 1; }));
    ASSERT_TRUE(pump_until([&] { return start_loads.started == 1 && start_page_settled(); }));

    if (server_on_screen) {
      ASSERT_TRUE(pump_until([&] { return page_loads.started == 1; }));
      ASSERT_TRUE(wait_loaded(page, kept));
      EXPECT_TRUE(shown("server-1"));
      // The page's own reload key works again.
      press_key(GTK_WIDGET(page), GDK_KEY_F5);
      EXPECT_TRUE(pump_until([&] { return page_loads.started == 2; }));
      ASSERT_TRUE(wait_loaded(page, kept));
      press_key(GTK_WIDGET(page), GDK_KEY_Home, GDK_MOD1_MASK);
      ASSERT_TRUE(pump_until([&] { return shown("start"); }));
      EXPECT_EQ(gui_test::program_errors(testing::internal::GetCapturedStderr()), "");
    } else {
      ASSERT_TRUE(pump_until([&] { return view("server-1") == nullptr; }));
      EXPECT_EQ(live_page(site.origin()), std::nullopt);
      EXPECT_TRUE(shown("start"));
      pump_pending();
      EXPECT_EQ(gui_test::program_errors(testing::internal::GetCapturedStderr()),
                "the page of " + site.origin() + " stopped: its engine process crashed\n");
    }
    // The start page answers: its Open makes the server's page afresh.
    ASSERT_TRUE(open_first_row());
    if (server_on_screen) {
      ASSERT_TRUE(pump_until([&] { return shown("server-1"); }));
    } else {
      ASSERT_TRUE(pump_until([&] { return view("server-2") != nullptr; }));
      EXPECT_TRUE(wait_loaded(view("server-2"), kept));
      EXPECT_TRUE(shown("server-2"));
    }
    EXPECT_EQ(title(), site.window_title());
    EXPECT_EQ(stored(), store);
    stop();
  }
}

// A page that takes its process down at every load is loaded again once,
// then fails like a page that does not load.
TEST_F(FailedPagesTest, APageWhoseProcessEndsAtEveryLoadIsClosedAfterTheSecond) {
  Site site("Alpha");
  const json store = given_sites({&site});
  start();
  ASSERT_TRUE(pump_until([&] { return view("server-1") != nullptr; }));
  WebKitWebView* page = view("server-1");
  ASSERT_TRUE(wait_loaded(page, site.origin() + "/kept"));
  EndCount ends(page);
  testing::internal::CaptureStderr();
  // The engine's own call: it ends the process of this view alone.
  g_signal_connect(
      page, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
        if (event == WEBKIT_LOAD_COMMITTED) {
          g_idle_add_full(
              G_PRIORITY_DEFAULT,
              [](gpointer data) {
                webkit_web_view_terminate_web_process(static_cast<WebKitWebView*>(data));
                return G_SOURCE_REMOVE;
              },
              g_object_ref(view), g_object_unref);
        }
      }),
      nullptr);
  webkit_web_view_terminate_web_process(page);

  ASSERT_TRUE(pump_until([&] { return view("server-1") == nullptr && shown("start"); }));
  EXPECT_EQ(ends.ends, 2);
  EXPECT_EQ(pages().visible, std::nullopt);
  EXPECT_EQ(live_page(site.origin()), std::nullopt);
  EXPECT_EQ(title(), "Varnel");
  EXPECT_TRUE(pump_until([&] {
    return start_page_settled() &&
           run_js(view("start"), "return !document.getElementById('servers-view').hidden;") == true;
  }));
  EXPECT_EQ(stored(), store);
  pump_pending();
  EXPECT_EQ(gui_test::program_errors(testing::internal::GetCapturedStderr()),
            "the page of " + site.origin() + " stopped: its engine process was ended\n");
}

}  // namespace
