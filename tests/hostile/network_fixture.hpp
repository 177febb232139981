#pragma once

// One misbehaving server against the running program: the start page sends
// preview_server, add_server and server_details at once and must keep
// answering list_servers while the server keeps them waiting; then each
// command ends with what a failed (or odd but valid) answer gives.

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "desktop_fixture.hpp"
#include "fake_server.hpp"
#include "harness.hpp"

namespace hostile {

using nlohmann::json;
using testing_support::FakeServer;

inline constexpr const char* kInstancePath = "/api/v1/instance";
inline constexpr const char* kProfilePath = "/api/v1/accounts/profile";

enum class Outcome { kCannotReach, kNotAServer, kAnswers };

// How the test sees that every request is under way: the server holds each
// (in a handler or in its TLS handshake), or it has received each.
enum class Arrival { kHeld, kRequests };

struct HostileCase {
  std::string name;
  FakeServer::Scheme scheme = FakeServer::Scheme::kHttp;
  // Installs the misbehaviour on the instance and profile routes; called
  // before start().
  std::function<void(FakeServer&)> serve = nullptr;
  Arrival arrival = Arrival::kHeld;
  // The test releases the server once it has seen the start page answer.
  bool released = true;
  Outcome outcome = Outcome::kCannotReach;
  // kAnswers: the preview without its origin, and the details' user.
  json preview = nullptr;
  json user = nullptr;
  // Looks at what the server saw, once every command has answered.
  std::function<void(const FakeServer&)> after = nullptr;
};

inline void PrintTo(const HostileCase& c, std::ostream* out) {
  *out << c.name;
}

// The same server under another name, so that it can be listed (for its
// details) while preview and add still ask it anew.
inline std::string alias_of(const std::string& origin) {
  const std::size_t at = origin.find("127.0.0.1");
  return origin.substr(0, at) + "localhost" + origin.substr(at + 9);
}

class NetworkTest : public gui_test::DesktopTest, public testing::WithParamInterface<HostileCase> {
 protected:
  // Every connection a run makes: the page's own details call at load, and
  // preview, add and details with its profile request.
  static constexpr std::size_t kConnections = 5;

  void run_case(const HostileCase& c) {
    FakeServer server(c.scheme);
    server.set_handler_threads(32);
    // A page shown after a successful add may open a connection that never
    // carries a request; the server's end waits this long for one.
    server.routes().set_keep_alive_timeout(1);
    c.serve(server);
    server.start();
    const std::string address = server.origin();
    const std::string host = address.substr(address.find("://") + 3);
    const std::string listed = alias_of(address);
    given_store({{"servers", {{{"origin", listed}, {"title", "Listed"}}}}, {"current", nullptr}});
    start();
    add_token("token", "localhost");
    WebKitWebView* page = view("start");
    ASSERT_TRUE(gui_test::wait_loaded(page, "varnel://app/index.html"));

    gui_test::run_js(page, R"js(
      const shell = window.__VARNEL_SHELL__;
      window.__hostile = {settled: 0, results: {}};
      const record = (name, call) => call
          .then((value) => ({ok: value}), (error) => ({error}))
          .then((result) => { window.__hostile.results[name] = result; ++window.__hostile.settled; });
      record('preview', shell.invoke('preview_server', {address: )js" +
                               json(address).dump() + R"js(}));
      record('add', shell.invoke('add_server', {address: )js" +
                               json(address).dump() + R"js(}));
      record('details', shell.invoke('server_details', {origin: )js" +
                               json(listed).dump() + "}));");

    ASSERT_TRUE(gui_test::pump_until([&] {
      return c.arrival == Arrival::kHeld ? server.held() >= kConnections
                                         : server.request_count() >= kConnections;
    })) << "requests seen: "
        << server.request_count() << ", held: " << server.held();

    // The server has them all and none has answered: the page still gets
    // its list, again and again.
    for (int round = 0; round < 3; ++round) {
      const json answer = gui_test::run_js(page, R"js(
        const list = await window.__VARNEL_SHELL__.invoke('list_servers');
        return {pending: 3 - window.__hostile.settled,
                servers: list.servers.map((server) => server.origin)};)js");
      EXPECT_EQ(answer, json({{"pending", 3}, {"servers", {listed}}})) << "round " << round;
    }
    if (c.arrival == Arrival::kHeld) {
      EXPECT_GE(server.held(), kConnections);
    }
    if (c.released) {
      server.release();
    }

    ASSERT_EQ(gui_test::run_js(page, R"js(
      for (let i = 0; i < 3000 && window.__hostile.settled < 3; ++i) {
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
      return window.__hostile.settled;)js"),
              3);
    const json results = gui_test::run_js(page, "return window.__hostile.results;");
    switch (c.outcome) {
      case Outcome::kCannotReach:
      case Outcome::kNotAServer: {
        const std::string message = c.outcome == Outcome::kCannotReach
                                        ? "Cannot reach " + host + "."
                                        : host + " is not a Varnel server.";
        EXPECT_EQ(results["preview"], json({{"error", message}}));
        EXPECT_EQ(results["add"], json({{"error", message}}));
        EXPECT_EQ(results["details"],
                  json({{"ok", {{"reachable", false}, {"image", nullptr}, {"user", nullptr}}}}));
        // Nothing was added, and the servers view tells the same.
        EXPECT_EQ(stored()["servers"].size(), 1u);
        EXPECT_EQ(gui_test::run_js(page, R"js(
          for (let i = 0; i < 3000; ++i) {
            const who = document.querySelector('.row .who span');
            if (who) return who.textContent;
            await new Promise((resolve) => setTimeout(resolve, 10));
          }
          return null;)js"),
                  "Cannot reach the server");
        break;
      }
      case Outcome::kAnswers: {
        json preview = c.preview;
        preview["origin"] = address;
        EXPECT_EQ(results["preview"], json({{"ok", preview}}));
        EXPECT_EQ(results["add"], json({{"ok", nullptr}}));
        EXPECT_EQ(results["details"],
                  json({{"ok", {{"reachable", true}, {"image", nullptr}, {"user", c.user}}}}));
        EXPECT_EQ(stored()["current"], address);
        break;
      }
    }
    if (c.after) {
      c.after(server);
    }
  }

  // An "auth_token" cookie, so that details also read the profile.
  void add_token(const std::string& value, const std::string& domain) {
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(
        webkit_web_view_get_website_data_manager(view("start")));
    const std::unique_ptr<SoupCookie, decltype(&soup_cookie_free)> cookie(
        soup_cookie_new("auth_token", value.c_str(), domain.c_str(), "/", -1), soup_cookie_free);
    bool done = false;
    webkit_cookie_manager_add_cookie(
        cookies, cookie.get(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
          *static_cast<bool*>(data) = true;
        },
        &done);
    ASSERT_TRUE(gui_test::pump_until([&] { return done; }));
  }
};

}  // namespace hostile
