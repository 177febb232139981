// Server pages whose main document gets no answer in time fail like pages
// that never came: closed once, with the start page back when they were on
// screen. A load answered in time is never stopped afterwards.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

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
using namespace std::chrono_literals;

// How a server answers its pages.
enum class Answer { kAtOnce, kNever, kTrickled };

// A server of the service whose metadata always answers and whose pages
// answer as `answer` says. "/gated" answers once `gate` opens, with a page
// whose image never comes, so that its load stays under way.
class Site {
 public:
  Site() {
    httplib::Server& routes = server_.routes();
    // The engine keeps connections open; a stop waits for them to idle out.
    routes.set_keep_alive_timeout(1);
    routes.Get("/api/v1/instance", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(json({{"title", "Alpha"}, {"short_description", "Hi"}}).dump(),
                           "application/json");
    });
    routes.Get("/gated", [this](const httplib::Request&, httplib::Response& response) {
      while (!gate && !server_.stopping_within(50ms)) {
      }
      response.set_content("<!doctype html><title>gated</title><img src=\"/never\">", "text/html");
    });
    routes.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      const Answer now = request.path == "/never" ? Answer::kNever : answer.load();
      if (now == Answer::kNever) {
        while (!server_.stopping_within(1s)) {
        }
        return;
      }
      const std::string page =
          "<!doctype html><title>" + request.path + "</title>" + std::string(1000, ' ');
      if (now == Answer::kAtOnce) {
        response.set_content(page, "text/html");
        return;
      }
      // The head at once, the body a byte at a time.
      response.set_chunked_content_provider(
          "text/html", [this, page](std::size_t offset, httplib::DataSink& sink) {
            if (offset == page.size()) {
              sink.done();
              return true;
            }
            return !server_.stopping_within(200ms) && sink.write(page.data() + offset, 1);
          });
    });
    server_.start();
  }

  std::string origin() const { return server_.origin(); }
  bool requested(const std::string& path) const {
    for (const testing_support::RecordedRequest& request : server_.requests()) {
      if (request.path == path) {
        return true;
      }
    }
    return false;
  }

  std::atomic<Answer> answer = Answer::kAtOnce;
  std::atomic<bool> gate = false;

 private:
  FakeServer server_;
};

class UnansweredPagesTest : public gui_test::DesktopTest {
 protected:
  // The store: the site alone, current, with a last page.
  json given_site(const Site& site) {
    const json store = {
        {"servers",
         {{{"origin", site.origin()}, {"title", "Alpha"}, {"last_url", site.origin() + "/kept"}}}},
        {"current", site.origin()}};
    given_store(store);
    return store;
  }

  // Whether the start page shows its servers view with the one server current.
  bool servers_view_shown() {
    return start_page_settled() && run_js(view("start"), R"js(
      const rows = [...document.querySelectorAll('#server-list .row')];
      return !document.getElementById('servers-view').hidden && rows.length === 1 &&
          rows[0].querySelector('.current') !== null;)js") == true;
  }
};

// Lets time pass with the loop running.
void pump_for(std::chrono::seconds span) {
  pump_until([] { return false; }, span);
}

TEST_F(UnansweredPagesTest, APageNotAnsweredInTimeFailsOnceAndTheStartPageComesBack) {
  struct Case {
    const char* what;
    Answer answer;
    bool shown_first;  // the page loaded, then the server stopped answering and F5
  };
  const Case cases[] = {
      {"never answered at start", Answer::kNever, false},
      {"trickled at start", Answer::kTrickled, false},
      {"never answered on F5", Answer::kNever, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Site site;
    const json store = given_site(site);
    const std::string kept = site.origin() + "/kept";
    if (!c.shown_first) {
      site.answer = c.answer;
    }
    testing::internal::CaptureStderr();
    start();
    ASSERT_TRUE(pump_until([&] { return view("server-1") != nullptr; }));
    if (c.shown_first) {
      ASSERT_TRUE(wait_loaded(view("server-1"), kept));
      site.answer = c.answer;
      run_js(view("server-1"), "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'F5'}));");
    }

    ASSERT_TRUE(pump_until([&] { return view("server-1") == nullptr && shown("start"); }));
    EXPECT_EQ(title(), "Varnel");
    EXPECT_EQ(pages().visible, std::nullopt);
    EXPECT_EQ(live_page(site.origin()), std::nullopt);
    EXPECT_TRUE(pump_until([&] { return servers_view_shown(); }));
    EXPECT_EQ(stored(), store);
    pump_pending();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cannot load " + kept + ": no answer within 10 seconds\n");

    // Once the server answers, its page opens again.
    site.answer = Answer::kAtOnce;
    ASSERT_TRUE(open_first_row());
    ASSERT_TRUE(pump_until([&] { return view("server-2") != nullptr; }));
    EXPECT_TRUE(wait_loaded(view("server-2"), kept));
    EXPECT_TRUE(shown("server-2"));
    stop();
  }
}

// Each load has its own limit: one replaced before its limit does not stop
// the next, and one that committed in time is not stopped while its image
// still loads.
TEST_F(UnansweredPagesTest, ALoadAnsweredInTimeIsNeverStoppedLater) {
  Site site;
  given_site(site);
  start();
  ASSERT_TRUE(pump_until([&] { return view("server-1") != nullptr; }));
  WebKitWebView* page = view("server-1");
  ASSERT_TRUE(wait_loaded(page, site.origin() + "/kept"));
  testing::internal::CaptureStderr();

  site.answer = Answer::kNever;
  webkit_web_view_load_uri(page, (site.origin() + "/first").c_str());
  ASSERT_TRUE(pump_until([&] { return site.requested("/first"); }));
  pump_for(6s);
  webkit_web_view_load_uri(page, (site.origin() + "/gated").c_str());
  ASSERT_TRUE(pump_until([&] { return site.requested("/gated"); }));
  // Past the first load's limit, within the second's.
  pump_for(6s);
  site.gate = true;
  ASSERT_TRUE(pump_until([&] { return site.requested("/never"); }));
  // Past the second load's limit, its image still on the way.
  pump_for(6s);

  ASSERT_EQ(view("server-1"), page);
  EXPECT_TRUE(shown("server-1"));
  EXPECT_EQ(pages().visible, site.origin());
  EXPECT_TRUE(webkit_web_view_is_loading(page));
  EXPECT_EQ(run_js(page, "return document.title;"), "gated");
  pump_pending();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
