// Two hundred listed servers: the servers view builds every row and asks for
// every row's details at once; each row then shows its own server's answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>

#include "desktop_fixture.hpp"
#include "fake_server.hpp"
#include "harness.hpp"

namespace {

using gui_test::pump_until;
using gui_test::run_js;
using nlohmann::json;
using testing_support::FakeServer;

constexpr int kServers = 200;

// Every server is one fake server under its own name: "s{n}.localhost"
// reaches the loopback address without any resolver.
std::string origin_of(int n, int port) {
  return "http://s" + std::to_string(n) + ".localhost:" + std::to_string(port);
}

class ManyServersTest : public gui_test::DesktopTest {};

TEST_F(ManyServersTest, EveryRowWaitsForItsOwnDetailsAndShowsThem) {
  FakeServer server;
  server.set_handler_threads(kServers + 16);
  // Odd servers are not Varnel servers; even ones are, without a user.
  server.routes().Get("/api/v1/instance", [&server](const httplib::Request& req,
                                                    httplib::Response& res) {
    if (!server.hold()) {
      return;
    }
    const int n = std::stoi(req.get_header_value("Host").substr(1));
    if (n % 2 == 1) {
      res.status = 503;
      return;
    }
    res.set_content(json({{"title", "Server " + std::to_string(n)}}).dump(), "application/json");
  });
  server.start();
  json servers = json::array();
  for (int n = 1; n <= kServers; ++n) {
    servers.push_back(
        {{"origin", origin_of(n, server.port())}, {"title", "Server " + std::to_string(n)}});
  }
  given_store({{"servers", servers}, {"current", nullptr}});
  start();

  // The server holds every details request until all of them are there.
  std::size_t most = 0;
  const bool all_at_once = pump_until([&] {
    most = std::max(most, server.held());
    return most == kServers;
  });
  EXPECT_TRUE(all_at_once) << "at most " << most << " of " << kServers
                           << " details requests were in flight at once; the server saw "
                           << server.request_count();
  // Meanwhile the view shows every row, each still waiting, and the page
  // still gets its list.
  EXPECT_EQ(run_js(view("start"), R"js(
              const list = await window.__VARNEL_SHELL__.invoke('list_servers');
              return [document.querySelectorAll('#server-list .row').length,
                      document.querySelectorAll('#server-list .who-placeholder').length,
                      list.servers.length];)js"),
            json({kServers, kServers, kServers}));
  EXPECT_EQ(server.held(), static_cast<std::size_t>(kServers));
  server.release();

  const json rows = run_js(view("start"), R"js(
    for (let i = 0; i < 3000 && document.querySelector('.who-placeholder'); ++i) {
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    return [...document.querySelectorAll('#server-list .row')].map((row) =>
        [row.querySelector('.host').textContent, row.querySelector('.who').textContent]);)js");
  json expected = json::array();
  for (int n = 1; n <= kServers; ++n) {
    const std::string origin = origin_of(n, server.port());
    expected.push_back(
        {origin.substr(7), n % 2 == 1 ? "Cannot reach the server" : "Not signed in"});
  }
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kServers));
}

}  // namespace
