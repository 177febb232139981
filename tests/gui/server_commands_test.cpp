// The server commands in the running program, against fake servers: the
// preview, adding, opening and removing servers, and their details.

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/lifecycle.hpp"
#include "desktop/menu.hpp"
#include "desktop/pages.hpp"
#include "desktop/run.hpp"
#include "desktop/server_commands.hpp"
#include "desktop/store_list.hpp"
#include "desktop_fixture.hpp"
#include "fake_proxy.hpp"
#include "fake_server.hpp"
#include "harness.hpp"
#include "platform/app.hpp"
#include "platform/gui_call.hpp"
#include "platform/webview.hpp"
#include "platform/window.hpp"
#include "servers/app_state.hpp"

namespace {

namespace fs = std::filesystem;
using gui_test::pump_until;
using gui_test::run_js;
using gui_test::SaveWatch;
using gui_test::wait_loaded;
using nlohmann::json;
using testing_support::FakeProxy;
using testing_support::FakeServer;
using varnel::Result;
using varnel::desktop::Reply;
using varnel::platform::App;

// Both the instance route below and `requests_to` key on this prefix, so every metadata request
// the app sends, from the start page, a preview, an add or a details call, is counted against it.
constexpr const char* kInstancePath = "/api/v1/instance";
// The tests expect this path to be asked only when a non-empty auth_token cookie exists for the
// server, so its count stays at zero in the signed-out cases.
constexpr const char* kProfilePath = "/api/v1/accounts/profile";

// A server with instance metadata and a profile that names the bearer token
// it was sent as the username.
class Instance {
 public:
  // The tests build these with designated initializers such as {.title = "Secure", .scheme = ...}.
  // C++ requires those in declaration order, so reordering the fields would break them.
  struct Options {
    std::string title = "Alpha";
    // When false, no thumbnail key is written, and the tests expect the preview and the details to
    // report the image as null.
    bool image = true;
    // The body is written whatever the status. So 404, 204 and 500 test how the app treats the
    // status, not a missing body.
    int instance_status = 200;
    FakeServer::Scheme scheme = FakeServer::Scheme::kHttp;
    // The profile answers only once this is ready.
    std::shared_future<void> profile_gate{};
  };

  Instance() : Instance(Options{}) {}
  // The fake server is built with the chosen scheme. Options is captured by value into each
  // handler, so the handlers keep their settings after the constructor returns. The shared_future
  // copy still shares the one gate the test later opens.
  explicit Instance(Options options) : server_(options.scheme) {
    // `this` is captured so the thumbnail URL is built from origin() at request time, always
    // pointing at this same server.
    server_.routes().Get(
        kInstancePath, [this, options](const httplib::Request&, httplib::Response& response) {
          response.status = options.instance_status;
          // preview_of expects the description as "Hi there", so the asterisks sent here are
          // expected to be gone from the reply.
          json body = {{"title", options.title}, {"short_description", "*Hi* there"}};
          if (options.image) {
            body["thumbnail"] = origin() + "/cover.png";
          }
          response.set_content(body.dump(), "application/json");
        });
    server_.routes().Get(
        kProfilePath, [options](const httplib::Request& request, httplib::Response& response) {
          // A default-constructed shared_future is not valid, so ungated servers answer at once. A
          // gated one blocks this handler's thread until the test sets the promise.
          if (options.profile_gate.valid()) {
            options.profile_gate.wait();
          }
          // Drops the first seven characters, the length of a "Bearer " prefix, so the username
          // echoes exactly the token value the app sent.
          const std::string token = request.get_header_value("Authorization").substr(7);
          // Echoing the token lets a test tell which of several cookies was sent, as in the
          // two-token case below.
          const json user = {{"id", "1"}, {"displayName", "Jean"}, {"username", token}};
          response.set_content(json({{"users", {user}}, {"selectedUserId", "1"}}).dump(),
                               "application/json");
        });
    // The catch-all is registered last. cpp-httplib tries handlers in registration order, so the
    // instance and profile paths still reach their own handlers, and every other path gets an HTML
    // page titled with its path.
    server_.routes().Get(".*", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content("<!doctype html><title>" + request.path + "</title>", "text/html");
    });
    // Routes must be in place before the server starts taking requests.
    server_.start();
  }

  std::string origin() const { return server_.origin(); }
  std::string host() const { return origin().substr(origin().find("://") + 3); }
  // Counts by prefix, so a request to the path with a query string or a longer path also counts.
  std::size_t requests_to(const std::string& path) const {
    std::size_t count = 0;
    for (const auto& request : server_.requests()) {
      count += request.path.starts_with(path) ? 1 : 0;
    }
    return count;
  }
  FakeServer& server() { return server_; }

 private:
  FakeServer server_;
};

// An origin on 127.0.0.1 where nothing listens.
std::string closed_origin() {
  // Starting a fake server yields a local origin with a port. The server goes out of scope as the
  // function returns, and the tests use the returned origin as one where nothing answers.
  FakeServer server;
  server.start();
  return server.origin();
}

class ServerCommandsTest : public gui_test::DesktopTest {
 protected:
  // Makes the data directory first so SaveWatch has something to watch. It is built before the app
  // starts, so saves made during startup are counted too; tests drop them with take().
  void start() {
    fs::create_directories(store_dir());
    saves_ = std::make_unique<SaveWatch>(store_dir());
    DesktopTest::start();
    // Commands below depend on the start page, for example its cookie store, so every test waits
    // for it to finish loading first.
    ASSERT_TRUE(wait_loaded(view("start"), "varnel://app/index.html"));
  }

  // Reads the running list, which can differ from the stored file: the failed-save test checks
  // that the change stays here when the write fails.
  varnel::servers::ServerList list() const {
    return app_->state<varnel::servers::AppState>()->snapshot();
  }

  // Runs a command body as a task would, on a thread of its own, while the
  // GUI thread goes on.
  Reply call(const std::function<Reply(const App&)>& body) {
    std::optional<Reply> reply;
    std::atomic<bool> done = false;
    // The body runs on its own thread while this thread pumps the main loop. Any step the body
    // hands to the GUI thread runs only while the loop turns, so joining straight away could leave
    // the body waiting forever.
    std::thread worker([&] {
      reply.emplace(body(*app_));
      done = true;
    });
    // A timeout is recorded as a failure, but join still waits for the worker before the reply is
    // read.
    EXPECT_TRUE(pump_until([&] { return done.load(); }));
    worker.join();
    return *reply;
  }
  // Each wrapper captures its argument by reference. That holds because call returns only after
  // the worker is joined.
  Reply preview(const std::string& address) {
    return call([&](const App& app) { return varnel::desktop::preview_server(app, address); });
  }
  Reply add(const std::string& address) {
    return call([&](const App& app) { return varnel::desktop::add_server(app, address); });
  }
  Reply open(const std::string& origin) {
    return call([&](const App& app) { return varnel::desktop::open_server(app, origin); });
  }
  Reply remove(const std::string& origin) {
    return call([&](const App& app) { return varnel::desktop::remove_server(app, origin); });
  }
  Reply details(const std::string& origin) {
    return call([&](const App& app) { return varnel::desktop::server_details(app, origin); });
  }

  // The cookie store behind the start page's website data manager. The details test puts tokens
  // here and expects them to be read for the server origins.
  WebKitCookieManager* cookies() const {
    return webkit_website_data_manager_get_cookie_manager(
        webkit_web_view_get_website_data_manager(view("start")));
  }
  void add_cookie(const std::string& value, const std::string& domain) {
    // The cookie is named auth_token, the name the details command is expected to read. In libsoup
    // a max age of -1 makes it a session cookie.
    SoupCookie* cookie = soup_cookie_new("auth_token", value.c_str(), domain.c_str(), "/", -1);
    bool done = false;
    // Adding is asynchronous: the callback finishes it and flips `done`, and the pump below turns
    // the loop until that has happened.
    webkit_cookie_manager_add_cookie(
        cookies(), cookie, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
          *static_cast<bool*>(data) = true;
        },
        &done);
    soup_cookie_free(cookie);
    ASSERT_TRUE(pump_until([&] { return done; }));
  }
  void clear_cookies() {
    bool done = false;
    // A timespan of 0 clears cookies of any age, so every token from earlier steps is gone.
    webkit_website_data_manager_clear(
        webkit_web_view_get_website_data_manager(view("start")), WEBKIT_WEBSITE_DATA_COOKIES, 0,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                   nullptr);
          *static_cast<bool*>(data) = true;
        },
        &done);
    ASSERT_TRUE(pump_until([&] { return done; }));
  }

  std::unique_ptr<SaveWatch> saves_;
};

// The one message expected for every address that names no server, from both preview and add.
const std::string kAddressSentence = "Enter a server address, for example varnel.net.";

// The expected preview reply: the description without its asterisks, and a null image for servers
// built with image = false.
json preview_of(const Instance& server, const std::string& title, bool image = true) {
  return {{"origin", server.origin()},
          {"title", title},
          {"description", "Hi there"},
          {"image", image ? json(server.origin() + "/cover.png") : json(nullptr)}};
}

TEST_F(ServerCommandsTest, PreviewShowsTheServerOrSaysWhyNot) {
  start();
  Instance plain;
  // An https fake server. The preview below types only its host, so the test checks that an
  // address without a scheme is taken as https.
  Instance secure({.title = "Secure", .scheme = FakeServer::Scheme::kHttps});
  // An empty title and no thumbnail, so the preview must carry "" and a null image through
  // unchanged.
  Instance imageless({.title = "", .image = false});

  // An address without a scheme means https; a path and blanks are dropped.
  Reply reply = preview("  " + secure.host() + "/about  ");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(json::parse(*reply), preview_of(secure, "Secure"));
  reply = preview(plain.origin());
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(json::parse(*reply), preview_of(plain, "Alpha"));
  reply = preview(imageless.origin() + "/");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(json::parse(*reply), preview_of(imageless, "", false));

  // Answers that are not instance metadata.
  for (int status : {404, 204}) {
    Instance other({.instance_status = status});
    reply = preview(other.origin());
    ASSERT_FALSE(reply.ok()) << status;
    EXPECT_EQ(reply.error(), other.host() + " is not a Varnel server.");
  }
  // A server with no metadata route: the instance path gets HTML, which must also be rejected as
  // not a Varnel server.
  FakeServer html;
  html.routes().Get(".*", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<!doctype html><title>Hi</title>", "text/html");
  });
  html.start();
  reply = preview(html.origin());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), html.origin().substr(7) + " is not a Varnel server.");

  // The host keeps its port and loses its scheme.
  const std::string closed = closed_origin();
  reply = preview(closed);
  ASSERT_FALSE(reply.ok());
  // The unreachable case names host and port too, in "Cannot reach ….".
  EXPECT_EQ(reply.error(), "Cannot reach " + closed.substr(7) + ".");

  // Addresses that name no server send nothing.
  for (const std::string& address :
       {std::string(), std::string("   "), "ftp://" + plain.host(), std::string("http://"),
        "javascript:fetch('" + plain.origin() + "')"}) {
    // Each address is tried through both preview and add; both must refuse it with the same
    // sentence before sending anything.
    for (const Reply& refused : {preview(address), add(address)}) {
      ASSERT_FALSE(refused.ok()) << address;
      EXPECT_EQ(refused.error(), kAddressSentence) << address;
    }
  }
  // Only the earlier preview of plain.origin() reached this server. The ftp and javascript
  // addresses that contain its host sent nothing.
  EXPECT_EQ(plain.server().request_count(), 1u);

  // Previews change nothing.
  EXPECT_EQ(saves_->take(), 0);
  EXPECT_TRUE(list().servers.empty());
}

TEST_F(ServerCommandsTest, ARedirectedServerIsPreviewedAndAddedUnderItsFinalOrigin) {
  Instance final_server({.title = "Final"});
  FakeServer redirecting;
  // Captured by reference in the route, so reassigning `target` later redirects the next request
  // somewhere else without restarting the server.
  std::string target = final_server.origin() + kInstancePath;
  redirecting.routes().Get(kInstancePath,
                           [&target](const httplib::Request&, httplib::Response& response) {
                             response.set_redirect(target, 301);
                           });
  redirecting.start();
  // The host and port as typed. Failures at the end of the redirect are expected to be reported
  // under this name, not the final one.
  const std::string typed_host = redirecting.origin().substr(7);
  // The final origin is listed already, under an older title.
  given_store(
      {{"servers", {{{"origin", final_server.origin()}, {"title", "Old"}}}}, {"current", nullptr}});
  start();

  Reply reply = preview(redirecting.origin());
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(json::parse(*reply), preview_of(final_server, "Final"));

  reply = add(redirecting.origin());
  ASSERT_TRUE(reply.ok()) << reply.error();
  // A successful add replies with the JSON text "null".
  EXPECT_EQ(*reply, "null");
  // The stored entry keeps its older title "Old" even though the server now reports "Final", and
  // it becomes current.
  EXPECT_EQ(stored(), json({{"servers", {{{"origin", final_server.origin()}, {"title", "Old"}}}},
                            {"current", final_server.origin()}}));
  ASSERT_TRUE(pump_until([&] { return shown("server-1"); }));
  EXPECT_TRUE(wait_loaded(view("server-1"), final_server.origin() + "/"));
  EXPECT_EQ(title(), "Old \u00b7 " + final_server.host());

  // When the end of the redirect fails, the message names the typed host.
  target = closed_origin() + kInstancePath;
  reply = add(redirecting.origin());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "Cannot reach " + typed_host + ".");
  // The redirect now leads to this same server's catch-all HTML, which is not metadata.
  target = redirecting.origin() + "/nowhere";
  reply = preview(redirecting.origin());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), typed_host + " is not a Varnel server.");
}

TEST_F(ServerCommandsTest, AddingListsTheServerMakesItCurrentAndShowsIt) {
  // Held in an optional so the test can shut Alpha down later with reset() and show that a listed
  // origin opens without being reached.
  std::optional<Instance> alpha(std::in_place);
  Instance beta({.title = "Beta"});
  // Beta is listed already under an older title.
  given_store({{"servers", {{{"origin", beta.origin()}, {"title", "Old"}}}}, {"current", nullptr}});
  start();
  // The start page's own look at Beta, for its servers view.
  ASSERT_TRUE(pump_until([&] { return beta.requests_to(kInstancePath) == 1; }));
  saves_->take();

  // Through the start page, as a user connecting.
  const json added =
      run_js(view("start"), "return await __VARNEL_SHELL__.invoke('add_server', {address: ' " +
                                alpha->origin() + " '});");
  EXPECT_EQ(added, nullptr);
  // One add makes exactly one save, even though it both lists the server and makes it current.
  EXPECT_EQ(saves_->take(), 1);
  const std::string alpha_origin = alpha->origin();
  // The new server is appended after the existing one, under the title its metadata reports.
  EXPECT_EQ(stored(), json({{"servers",
                             {{{"origin", beta.origin()}, {"title", "Old"}},
                              {{"origin", alpha_origin}, {"title", "Alpha"}}}},
                            {"current", alpha_origin}}));
  ASSERT_TRUE(pump_until([&] { return shown("server-1"); }));
  EXPECT_FALSE(shown("start"));
  EXPECT_EQ(pages().visible, alpha_origin);
  EXPECT_EQ(title(), "Alpha \u00b7 " + alpha->host());

  // A listed server keeps its entry and opens without a request, even when
  // it is down.
  const std::size_t beta_requests = beta.requests_to(kInstancePath);
  // A path on a listed origin still maps to that entry: no request, no new entry, and its old
  // title kept.
  Reply reply = add(beta.origin() + "/x");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(beta.requests_to(kInstancePath), beta_requests);
  EXPECT_EQ(list().servers[0].title, "Old");
  EXPECT_EQ(stored()["current"], beta.origin());
  ASSERT_TRUE(pump_until([&] { return shown("server-2"); }));
  // Alpha's server is gone, yet adding its listed origin still succeeds and brings back its
  // existing page, server-1.
  alpha.reset();
  reply = add(alpha_origin);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(stored()["current"], alpha_origin);
  EXPECT_TRUE(shown("server-1"));
  EXPECT_FALSE(shown("server-2"));
  EXPECT_EQ(list().servers.size(), 2u);
}

TEST_F(ServerCommandsTest, FailedSavesRejectTheCallButTheRunningListKeepsTheChange) {
  Instance alpha;
  Instance beta({.title = "Beta"});
  given_store(
      {{"servers", {{{"origin", beta.origin()}, {"title", "Beta"}}}}, {"current", beta.origin()}});
  start();
  ASSERT_TRUE(pump_until([&] { return shown("server-1"); }));
  // A file where the data directory should be: no one can save there, root
  // included.
  fs::rename(store_dir(), home_.root() / "moved");
  std::ofstream(store_dir()) << "not a directory";

  const Reply reply = add(alpha.origin());
  ASSERT_FALSE(reply.ok());
  // Saving the same list directly gives the exact error text the command is expected to pass on.
  const Result<void> save = varnel::desktop::save_list(*app_, list());
  ASSERT_FALSE(save.ok());
  EXPECT_EQ(reply.error(), save.error());
  // The running list keeps the new server and its currency even though nothing reached the disk.
  EXPECT_EQ(list().current, alpha.origin());
  ASSERT_EQ(list().servers.size(), 2u);
  EXPECT_EQ(list().servers[1].title, "Alpha");
  // Runs any queued GUI work first, so the checks below would see a page for Alpha if the failed
  // add had asked for one.
  gui_test::pump_pending();
  EXPECT_EQ(label_of(alpha.origin()), std::nullopt);
  EXPECT_EQ(view("server-2"), nullptr);
  EXPECT_TRUE(shown("server-1"));
  EXPECT_EQ(title(), "Beta \u00b7 " + beta.host());

  // A removal whose save fails leaves the pages alone.
  const Reply removed = remove(beta.origin());
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), save.error());
  ASSERT_EQ(list().servers.size(), 1u);
  EXPECT_EQ(list().servers[0].origin, alpha.origin());
  EXPECT_EQ(label_of(beta.origin()), "server-1");
  EXPECT_TRUE(shown("server-1"));
}

TEST_F(ServerCommandsTest, OpeningAndRemovingServers) {
  Instance alpha;
  Instance beta({.title = "Beta"});
  given_store({{"servers",
                {{{"origin", alpha.origin()}, {"title", "Alpha"}},
                 {{"origin", beta.origin()}, {"title", "Beta"}}}},
               {"current", alpha.origin()}});
  start();
  ASSERT_TRUE(pump_until([&] { return shown("server-1"); }));
  ASSERT_TRUE(wait_loaded(view("server-1"), alpha.origin() + "/"));

  // Open puts a listed server on screen and names an unlisted one.
  Reply reply = open(beta.origin());
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, "null");
  ASSERT_TRUE(pump_until([&] { return shown("server-2"); }));
  EXPECT_EQ(stored()["current"], beta.origin());
  reply = open("https://gone.example");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "https://gone.example is not in the server list.");
  EXPECT_TRUE(shown("server-2"));

  // Removing a server whose page waits behind the start page closes it.
  varnel::desktop::show_start_page(*app_, std::nullopt);
  saves_->take();
  // Captured here and checked after the next removal: neither removing a listed origin nor an
  // unlisted one is expected to write to stderr.
  testing::internal::CaptureStderr();
  reply = remove(alpha.origin());
  ASSERT_TRUE(reply.ok()) << reply.error();
  // Beta's last_url is its root because its page was put away behind the start page before this
  // removal saved.
  const json beta_only = {
      {"servers",
       {{{"origin", beta.origin()}, {"title", "Beta"}, {"last_url", beta.origin() + "/"}}}},
      {"current", beta.origin()}};
  // The removal replies with the whole list as saved, the same JSON as the stored file.
  EXPECT_EQ(json::parse(*reply), beta_only);
  EXPECT_EQ(stored(), beta_only);
  EXPECT_EQ(saves_->take(), 1);
  EXPECT_EQ(view("server-1"), nullptr);
  EXPECT_EQ(label_of(alpha.origin()), std::nullopt);
  EXPECT_NE(view("server-2"), nullptr);
  EXPECT_TRUE(shown("start"));
  EXPECT_EQ(title(), "Varnel");

  // An origin that is not listed: the list as it is, saved.
  reply = remove("https://gone.example");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(json::parse(*reply), beta_only);
  EXPECT_EQ(saves_->take(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Added again, the server gets a new page.
  reply = add(alpha.origin());
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(label_of(alpha.origin()), "server-3");
  EXPECT_TRUE(wait_loaded(view("server-3"), alpha.origin() + "/"));

  // A server removed while its page is on screen does not leave the window
  // blank: the start page comes back.
  reply = remove(alpha.origin());
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(view("server-3"), nullptr);
  EXPECT_EQ(pages().visible, std::nullopt);
  EXPECT_TRUE(shown("start"));
  EXPECT_EQ(title(), "Varnel");
}

TEST_F(ServerCommandsTest, AfterTheEventLoopEndedStepsAreRefusedAndNothingChanges) {
  Instance alpha;
  given_store(
      {{"servers", {{{"origin", alpha.origin()}, {"title", "Alpha"}}}}, {"current", nullptr}});
  start();
  // The event loop is ended and finished. From here every command step that needs the GUI thread
  // is expected to fail with the message below.
  app_->exit();
  app_->finish();
  saves_->take();
  const json before = stored();
  // The add is refused as well, and the list stays at one server. So it is refused before the
  // running list is changed.
  for (const Reply& reply : {open(alpha.origin()), remove(alpha.origin()), add(alpha.origin())}) {
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "the event loop has ended");
  }
  EXPECT_EQ(saves_->take(), 0);
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(list().servers.size(), 1u);
}

TEST_F(ServerCommandsTest, AnOpenQueuedInTheTurnOfTheWindowsCloseIsRefusedAndChangesNothing) {
  Instance alpha;
  given_store(
      {{"servers", {{{"origin", alpha.origin()}, {"title", "Alpha"}}}}, {"current", nullptr}});
  start();

  // The open step, handed over from a worker as the command does it.
  std::atomic<bool> posted = false;
  std::atomic<bool> done = false;
  std::optional<Result<void>> opened;
  // The worker captures a copy of *app_ and the origin. call_on_gui gets a posting function that
  // wraps app.post, so the test learns when the open step is queued.
  std::thread worker([&, app = *app_, origin = alpha.origin()] {
    opened = varnel::platform::call_on_gui<void>(
        false,
        [&](std::function<void()> closure) {
          // The open step is queued for the GUI thread here. `posted` flips only after that, which
          // the loop below waits for.
          Result<void> queued = app.post(std::move(closure));
          posted = true;
          return queued;
        },
        [&app, &origin] { return varnel::desktop::open_origin(app, origin); });
    done = true;
  });
  // The GUI thread does not turn until the step is queued; then the user
  // closes the window, in the same turn.
  while (!posted) {
    std::this_thread::yield();
  }
  // A synthetic delete event for the main window, delivered at once with gtk_main_do_event. The
  // window is ref'd because gdk_event_free drops the event's reference to it.
  GdkEvent* close = gdk_event_new(GDK_DELETE);
  close->any.window =
      GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(app_->window("main")->native()))));
  close->any.send_event = TRUE;
  gtk_main_do_event(close);
  gdk_event_free(close);
  // Once the loop turns again, the queued open must find the loop ended and refuse, leaving the
  // store, the running list and the pages untouched.
  EXPECT_TRUE(pump_until([&] { return done.load(); }));
  worker.join();

  ASSERT_TRUE(opened.has_value());
  ASSERT_FALSE(opened->ok());
  EXPECT_EQ(opened->error(), "the event loop has ended");
  EXPECT_EQ(stored()["current"], nullptr);
  EXPECT_EQ(list().current, std::nullopt);
  EXPECT_EQ(label_of(alpha.origin()), std::nullopt);
}

TEST_F(ServerCommandsTest, DetailsTellWhetherTheServerAnswersAndWhoIsSignedIn) {
  // Held until the end, so the slow server's profile handler blocks and the test can see the
  // details reply waiting for it.
  std::promise<void> open_gate;
  Instance alpha;
  Instance failing({.instance_status = 500});
  Instance imageless({.image = false});
  Instance slow({.profile_gate = open_gate.get_future().share()});
  json servers = json::array();
  for (const Instance* server : {&alpha, &failing, &imageless, &slow}) {
    servers.push_back({{"origin", server->origin()}, {"title", "x"}});
  }
  given_store({{"servers", servers}, {"current", nullptr}});
  start();
  // The start page asks for the details of each server once, before any
  // token is there.
  ASSERT_TRUE(pump_until([&] {
    for (const Instance* server : {&alpha, &failing, &imageless, &slow}) {
      if (server->requests_to(kInstancePath) == 0) {
        return false;
      }
    }
    return true;
  }));
  gui_test::pump_pending();
  const std::string alpha_image = alpha.origin() + "/cover.png";
  // Replies are compared as text: the order of their keys is fixed.
  using ordered = nlohmann::ordered_json;
  // The expected user has no id and a null avatar, even though the fake profile sends an id.
  const auto user = [](const std::string& token) {
    return ordered({{"displayName", "Jean"}, {"username", token}, {"avatar", nullptr}});
  };

  // Not listed: no request at all.
  const std::size_t before = alpha.requests_to(kInstancePath);
  // With the trailing slash the string is not a listed origin, so it is refused before any
  // request.
  Reply reply = details(alpha.origin() + "/");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), alpha.origin() + "/ is not in the server list.");
  EXPECT_EQ(alpha.requests_to(kInstancePath), before);

  // Without a token, or with an empty one, there is no profile request.
  clear_cookies();
  reply = details(alpha.origin());
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply,
            ordered({{"reachable", true}, {"image", alpha_image}, {"user", nullptr}}).dump());
  // An empty token counts as no token: the user is null and no profile request is made.
  add_cookie("", "127.0.0.1");
  reply = details(alpha.origin());
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(json::parse(*reply)["user"], nullptr);
  // The two details calls above each asked for the metadata once.
  EXPECT_EQ(alpha.requests_to(kInstancePath), before + 2);
  EXPECT_EQ(alpha.requests_to(kProfilePath), 0u);

  // Two tokens: the first the engine lists is the one sent.
  clear_cookies();
  // Two tokens for the same host, one host-only and one for a dotted domain. The engine lists both
  // for the origin.
  add_cookie("first", "127.0.0.1");
  add_cookie("second", ".127.0.0.1");
  std::vector<varnel::platform::Cookie> listed;
  std::atomic<bool> read = false;
  // The cookie read runs on a worker while this thread pumps, for the same reason as call(): it
  // may need the main loop to answer.
  std::thread reader([&] {
    listed = app_->webview("start")->cookies(alpha.origin() + "/").value();
    read = true;
  });
  ASSERT_TRUE(pump_until([&] { return read.load(); }));
  reader.join();
  ASSERT_EQ(listed.size(), 2u);
  reply = details(alpha.origin());
  ASSERT_TRUE(reply.ok()) << reply.error();
  // The token sent is the first cookie in the engine's own listing order, whichever cookie that
  // is.
  EXPECT_EQ(ordered::parse(*reply)["user"], user(listed[0].value));
  EXPECT_EQ(alpha.requests_to(kProfilePath), 1u);

  // The profile answers while the instance fails, and the other way round.
  clear_cookies();
  add_cookie("token", "127.0.0.1");
  // The metadata fails with 500, so reachable is false and the image is null, yet the profile
  // still names the signed-in user.
  reply = details(failing.origin());
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply,
            ordered({{"reachable", false}, {"image", nullptr}, {"user", user("token")}}).dump());
  reply = details(imageless.origin());
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply,
            ordered({{"reachable", true}, {"image", nullptr}, {"user", user("token")}}).dump());

  // A slow profile holds the reply back after the instance has answered.
  std::optional<Reply> slow_reply;
  std::atomic<bool> replied = false;
  // server_details runs on its own thread while this thread pumps by hand below, so the test can
  // watch whether the reply comes early.
  std::thread worker([&] {
    slow_reply = varnel::desktop::server_details(*app_, slow.origin());
    replied = true;
  });
  // The second metadata request is this call's, since the first came from the start page. Together
  // with the profile request it shows both have been sent.
  ASSERT_TRUE(pump_until(
      [&] { return slow.requests_to(kInstancePath) == 2 && slow.requests_to(kProfilePath) == 1; }));
  // The instance answer is written at once; give the command every chance
  // to reply early.
  for (int i = 0; i < 20; ++i) {
    gui_test::pump_pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(replied.load());
  open_gate.set_value();
  worker.join();
  ASSERT_TRUE(slow_reply.has_value());
  ASSERT_TRUE(slow_reply->ok()) << slow_reply->error();
  EXPECT_EQ(ordered::parse(**slow_reply)["user"], user("token"));
}

// Waits in the page until `condition` holds; false when it never does.
bool holds(WebKitWebView* page, const std::string& condition) {
  // Polls inside the page up to 3000 times, 10 ms apart, about 30 seconds in all. The condition is
  // spliced into the script as text, so it must be a JavaScript expression.
  return run_js(page, "for (let i = 0; i < 3000; ++i) { if (" + condition +
                          ") return true; await new Promise((r) => setTimeout(r, 10)); }"
                          " return false;") == true;
}

TEST_F(ServerCommandsTest, AUserConnectsOpensAndRemovesServersFromTheStartPage) {
  Instance alpha;
  Instance beta({.title = "Beta"});
  start();
  WebKitWebView* start_page = view("start");
  // Setting the field's value fires no input event, so one is dispatched for the page's listener.
  // The submit is clicked only after the preview shows the expected name.
  const auto connect = [&](const Instance& server, const std::string& name) {
    run_js(start_page, "const field = document.querySelector('#address'); field.value = '" +
                           server.origin() +
                           "';"
                           "field.dispatchEvent(new Event('input', {bubbles: true}));");
    ASSERT_TRUE(holds(start_page,
                      "document.querySelector('#preview .preview-name')?.textContent"
                      " === '" +
                          name + "'"));
    run_js(start_page, "document.querySelector('#connect-form button[type=submit]').click();");
  };

  // With no servers listed, the start page opens on its connect view.
  ASSERT_TRUE(holds(start_page, "!document.querySelector('#connect-view').hidden"));
  connect(alpha, "Alpha");
  ASSERT_TRUE(pump_until([&] { return shown("server-1"); }));
  EXPECT_TRUE(wait_loaded(view("server-1"), alpha.origin() + "/"));
  EXPECT_FALSE(shown("start"));

  varnel::desktop::on_menu_event(*app_, {"add-server"});
  ASSERT_TRUE(wait_loaded(start_page, "varnel://app/index.html#add"));
  ASSERT_TRUE(holds(start_page, "!document.querySelector('#connect-view').hidden"));
  connect(beta, "Beta");
  ASSERT_TRUE(pump_until([&] { return shown("server-2"); }));
  EXPECT_EQ(title(), "Beta \u00b7 " + beta.host());

  // The servers view shows both, each reachable and signed out.
  varnel::desktop::on_menu_event(*app_, {"manage-servers"});
  ASSERT_TRUE(wait_loaded(start_page, "varnel://app/index.html"));
  // Two signed-out marks, one per row, since no token exists for either server.
  ASSERT_TRUE(holds(start_page, "document.querySelectorAll('.who-none').length === 2"));
  // The third span is a Current tag; Beta, added last, is the current server.
  EXPECT_EQ(run_js(start_page,
                   "return [...document.querySelectorAll('.row .name span')]"
                   ".map((span) => span.textContent);"),
            json({"Alpha", "Beta", "Current"}));

  // Remove Alpha in its row; its page goes with it.
  run_js(start_page, R"js(
    const row = document.querySelectorAll('.row')[0];
    row.querySelector('.icon-btn').click();
    [...row.querySelectorAll('button')].find((b) => b.textContent === 'Remove').click();)js");
  // The removal made from the row drops the row and closes Alpha's page.
  ASSERT_TRUE(holds(start_page, "document.querySelectorAll('.row').length === 1"));
  EXPECT_EQ(view("server-1"), nullptr);
  EXPECT_EQ(stored()["servers"].size(), 1u);

  // A click on Beta's row opens it again.
  run_js(start_page, "document.querySelector('.row .name').click();");
  ASSERT_TRUE(pump_until([&] { return shown("server-2"); }));
  EXPECT_FALSE(shown("start"));
}

// The given proxy variables alone for one test; the old values come back
// afterwards.
class ProxyVariables {
 public:
  // Every name in kNames is saved if set and then unset, so only the given values are in effect
  // for the test.
  explicit ProxyVariables(const std::map<std::string, std::string>& values) {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) {
        saved_[name] = value;
      }
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  // Clears all the names, then restores only those that were set before; names that were unset
  // stay unset.
  ~ProxyVariables() {
    for (const char* name : kNames) {
      ::unsetenv(name);
    }
    for (const auto& [name, value] : saved_) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  // Copying is deleted so the old values are restored exactly once.
  ProxyVariables(const ProxyVariables&) = delete;
  ProxyVariables& operator=(const ProxyVariables&) = delete;

 private:
  // Both spellings are handled, since either case of each variable may be read.
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::map<std::string, std::string> saved_;
};

TEST_F(ServerCommandsTest, PagesGoThroughTheProxyOfTheEnvironmentAsRequestsDo) {
  Instance behind;
  Instance bypassed({.title = "Bypassed"});
  FakeProxy proxy("varnel.test");
  const ProxyVariables variables({{"ALL_PROXY", proxy.origin()}, {"NO_PROXY", "127.0.0.1"}});
  start();

  // A name only the proxy knows: previewed, added and its page loaded.
  const std::string origin = "http://varnel.test:" + std::to_string(behind.server().port());
  Reply reply = preview(origin);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(json::parse(*reply)["title"], "Alpha");
  reply = add(origin);
  ASSERT_TRUE(reply.ok()) << reply.error();
  ASSERT_TRUE(pump_until([&] { return shown("server-1"); }));
  EXPECT_TRUE(wait_loaded(view("server-1"), origin + "/"));
  // The catch-all page titles itself with its path, so "/" shows the page really came from the
  // server.
  EXPECT_EQ(run_js(view("server-1"), "return document.title;"), "/");

  // A host on the bypass list is reached directly; this proxy would refuse it.
  reply = add(bypassed.origin());
  ASSERT_TRUE(reply.ok()) << reply.error();
  ASSERT_TRUE(pump_until([&] { return shown("server-2"); }));
  EXPECT_TRUE(wait_loaded(view("server-2"), bypassed.origin() + "/"));
  EXPECT_EQ(run_js(view("server-2"), "return document.title;"), "/");
  // Every request the proxy saw names varnel.test in its request line, so nothing for the bypassed
  // loopback server went through it.
  for (const std::string& request : proxy.requests()) {
    EXPECT_NE(request.find(" http://varnel.test:"), std::string::npos) << request;
  }
}

}  // namespace
