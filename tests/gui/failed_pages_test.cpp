// Server pages whose main document does not load: the page goes away, the
// start page comes back with the server still listed and current, and the
// server opens again once it answers. Failures of frames and subresources,
// replaced loads and refused navigations leave the page alone.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/lifecycle.hpp"
#include "desktop/menu.hpp"
#include "desktop_fixture.hpp"
#include "fake_server.hpp"
#include "harness.hpp"

namespace {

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
    const std::string errors = testing::internal::GetCapturedStderr();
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
