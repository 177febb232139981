// Server pages whose main document gets no answer in time fail like pages
// that never came: closed once, with the start page back when they were on
// screen. The limit holds only while the page shows no document of its own,
// and pauses while a sign-in waits on the user. A load answered in time is
// never stopped afterwards.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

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
// answer as `answer` says, behind a password while `sign_in` holds.
// "/gated" answers once `gate` opens, with a page whose image never comes,
// so that its load stays under way. "/bounce" redirects twice, 6 s a hop,
// to "/arrived", as a slow sign-in between hosts does.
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
    routes.Get("/bounce(-2)?",
               [this](const httplib::Request& request, httplib::Response& response) {
                 if (!server_.stopping_within(6s)) {
                   response.set_redirect(request.path == "/bounce" ? "/bounce-2" : "/arrived");
                 }
               });
    routes.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      if (sign_in && request.get_header_value("Authorization") != "Basic YW5uOnNlY3JldA==") {
        response.status = 401;
        response.set_header("WWW-Authenticate", "Basic realm=\"Alpha\"");
        response.set_content("<!doctype html><title>who</title>", "text/html");
        return;
      }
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
  // Pages want the user "ann" with the password "secret".
  std::atomic<bool> sign_in = false;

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
  // The page stays on screen under its title, its load still under way, and
  // nothing was said.
  void expect_page_stays(WebKitWebView* page, const Site& site, const std::string& title) {
    ASSERT_EQ(view("server-1"), page);
    EXPECT_TRUE(shown("server-1"));
    EXPECT_EQ(pages().visible, site.origin());
    EXPECT_TRUE(webkit_web_view_is_loading(page));
    EXPECT_EQ(run_js(page, "return document.title;"), title);
    pump_pending();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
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
  };
  const Case cases[] = {
      {"never answered at start", Answer::kNever},
      {"trickled at start", Answer::kTrickled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Site site;
    const json store = given_site(site);
    const std::string kept = site.origin() + "/kept";
    site.answer = c.answer;
    testing::internal::CaptureStderr();
    start();
    ASSERT_TRUE(pump_until([&] { return view("server-1") != nullptr; }));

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

// A load that replaces the document on screen keeps it there, with the
// page's keys at hand, however long it takes.
TEST_F(UnansweredPagesTest, ALoadThatReplacesTheDocumentOnScreenIsNeverStopped) {
  Site site;
  given_site(site);
  start();
  ASSERT_TRUE(pump_until([&] { return view("server-1") != nullptr; }));
  WebKitWebView* page = view("server-1");
  ASSERT_TRUE(wait_loaded(page, site.origin() + "/kept"));
  testing::internal::CaptureStderr();

  // A link whose answer redirects twice, past the limit, arrives.
  run_js(page, R"js(
    const link = document.createElement('a');
    link.href = '/bounce';
    document.body.append(link);
    link.click();)js");
  ASSERT_TRUE(wait_loaded(page, site.origin() + "/arrived"));
  EXPECT_TRUE(site.requested("/bounce-2"));

  // F5 once the server stopped answering: the document stays on screen.
  site.answer = Answer::kNever;
  run_js(page, "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'F5'}));");
  ASSERT_TRUE(pump_until([&] { return webkit_web_view_is_loading(page); }));
  pump_for(12s);

  expect_page_stays(page, site, "/arrived");
}

// Every widget under `widget` of `type`, internal ones included, in order.
void collect(GtkWidget* widget, GType type, std::vector<GtkWidget*>& found) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) {
    found.push_back(widget);
  }
  if (GTK_IS_CONTAINER(widget)) {
    struct Walk {
      GType type;
      std::vector<GtkWidget*>* found;
    } walk{type, &found};
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
          auto* walk = static_cast<Walk*>(data);
          collect(child, walk->type, *walk->found);
        },
        &walk);
  }
}

// The engine's own sign-in dialog over a view, if up.
GtkWidget* sign_in_dialog(WebKitWebView* page) {
  if (page == nullptr) {
    return nullptr;
  }
  std::vector<GtkWidget*> found;
  collect(GTK_WIDGET(page), g_type_from_name("WebKitAuthenticationDialog"), found);
  return found.empty() ? nullptr : found.front();
}

// Answers the dialog as a user does: the user and password, or Cancel.
void answer_sign_in(GtkWidget* dialog, bool give) {
  std::vector<GtkWidget*> entries;
  collect(dialog, GTK_TYPE_ENTRY, entries);
  ASSERT_EQ(entries.size(), 2u);
  if (give) {
    // The password is the entry that hides its text.
    for (GtkWidget* entry : entries) {
      const bool password = !gtk_entry_get_visibility(GTK_ENTRY(entry));
      gtk_entry_set_text(GTK_ENTRY(entry), password ? "secret" : "ann");
    }
  }
  std::vector<GtkWidget*> buttons;
  collect(dialog, GTK_TYPE_BUTTON, buttons);
  for (GtkWidget* button : buttons) {
    const char* label = gtk_button_get_label(GTK_BUTTON(button));
    if (label != nullptr && std::string(label) == (give ? "_Authenticate" : "_Cancel")) {
      gtk_button_clicked(GTK_BUTTON(button));
      return;
    }
  }
  FAIL() << "no button to answer the sign-in";
}

// The limit waits for the user's answer to a sign-in and starts afresh with
// it; a sign-in cancelled fails the load.
TEST_F(UnansweredPagesTest, ASignInWaitsForTheUserAndThenTheLimitStartsAfresh) {
  Site site;
  const json store = given_site(site);
  const std::string kept = site.origin() + "/kept";
  site.sign_in = true;
  start();
  ASSERT_TRUE(pump_until([&] { return sign_in_dialog(view("server-1")) != nullptr; }));
  testing::internal::CaptureStderr();
  pump_for(15s);
  ASSERT_NE(view("server-1"), nullptr);
  EXPECT_TRUE(shown("server-1"));
  GtkWidget* dialog = sign_in_dialog(view("server-1"));
  ASSERT_NE(dialog, nullptr);
  pump_pending();
  EXPECT_EQ(gui_test::program_errors(testing::internal::GetCapturedStderr()), "");

  // The page goes and the list shows, with the one line the load's end wrote.
  const auto closed_with = [&](const std::string& reason) {
    ASSERT_TRUE(
        pump_until([&] { return pages().visible == std::nullopt && servers_view_shown(); }));
    EXPECT_EQ(live_page(site.origin()), std::nullopt);
    EXPECT_EQ(stored(), store);
    pump_pending();
    EXPECT_EQ(gui_test::program_errors(testing::internal::GetCapturedStderr()),
              "cannot load " + kept + ": " + reason + "\n");
  };
  const auto next_dialog = [&] {
    return pump_until([&] {
      const std::optional<std::string> label = label_of(site.origin());
      dialog = label ? sign_in_dialog(view(*label)) : nullptr;
      return dialog != nullptr;
    });
  };

  // Cancelled, the load fails.
  testing::internal::CaptureStderr();
  answer_sign_in(dialog, false);
  closed_with("the sign-in was cancelled");

  // Given, the load has 10 s again, and a server silent then fails it.
  ASSERT_TRUE(open_first_row());
  ASSERT_TRUE(next_dialog());
  site.answer = Answer::kNever;
  testing::internal::CaptureStderr();
  answer_sign_in(dialog, true);
  closed_with("no answer within 10 seconds");

  // Once the server answers, the page loads; the engine keeps the
  // credentials for the session.
  site.answer = Answer::kAtOnce;
  ASSERT_TRUE(open_first_row());
  std::optional<std::string> label;
  ASSERT_TRUE(pump_until([&] { return (label = label_of(site.origin())).has_value(); }));
  EXPECT_TRUE(wait_loaded(view(*label), kept));
  EXPECT_TRUE(shown(*label));
  EXPECT_EQ(title(), "Alpha \u00b7 " + site.origin().substr(std::string("http://").size()));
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

  expect_page_stays(page, site, "gated");
}

}  // namespace
