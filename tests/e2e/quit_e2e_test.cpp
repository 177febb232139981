// Closing the window while server pages still load: the program and the web
// engine's processes end quietly.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "session.hpp"
#include "temp_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Child;
using e2e::eventually;
using nlohmann::json;
using testing_support::FakeServer;
using varnel::testing_support::read_bytes;
using varnel::testing_support::write_bytes;

// Where the page's switch button lies, and where it asks for the switcher.
constexpr int kSwitchX = 160;
constexpr int kSwitchY = 130;

// A server whose page never settles, as a live web client: an image that
// never comes, and requests one after another for as long as it is open.
class BusySite {
 public:
  explicit BusySite(std::string title) : title_(std::move(title)) {
    server_.routes().Get("/never.png", [this](const httplib::Request&, httplib::Response& res) {
      server_.stopping_within(60s);
      res.status = 204;
    });
    server_.routes().Get("/poll", [this](const httplib::Request&, httplib::Response& res) {
      server_.stopping_within(20ms);
      res.set_header("Cache-Control", "no-store");
      res.set_content("{}", "application/json");
    });
    server_.routes().Get("/", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(R"html(<!doctype html><title>)html" + title_ + R"html(</title>
<button style="position: absolute; left: 40px; top: 100px; width: 240px; height: 60px"
  onclick="__VARNEL_DESKTOP__.showServerSwitcher(640, 300)">Switch</button>
<img src="/never.png">
<script>
  (async () => { for (;;) { await fetch('/poll?' + Math.random()).catch(() => {}); } })();
</script>)html",
                      "text/html; charset=utf-8");
    });
    server_.set_handler_threads(16);
    server_.start();
  }

  std::string origin() const { return server_.origin(); }
  std::string window_title() const {
    return title_ + " \u00B7 " + origin().substr(origin().find("://") + 3);
  }
  std::size_t polls() const {
    const auto requests = server_.requests();
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(),
                      [](const auto& r) { return r.path.starts_with("/poll"); }));
  }

 private:
  std::string title_;
  FakeServer server_;
};

class QuitE2eTest : public e2e::SessionTest {
 protected:
  void start_program(const fs::path& err) {
    program_.emplace(Child::Options{
        .argv = {VARNEL_DESKTOP_BINARY},
        .env = program_env(),
        .err = err,
        .own_group = true,
        .pass_fd = std::nullopt,
    });
    window_.clear();
    eventually([&] {
      for (const std::string& id : user_->windows(".")) {
        const std::optional<e2e::Geometry> box = user_->geometry(id);
        if (box && box->width >= 640 && box->height >= 600) {
          window_ = id;
          return true;
        }
      }
      return program_->exit_status().has_value();
    });
    ASSERT_FALSE(window_.empty()) << "no window; standard error: " << read_bytes(err);
  }

  bool title_is(const std::string& expected) const {
    return user_->window_name(window_) == expected;
  }

  bool menu_shown() const {
    const std::vector<std::string> shown = user_->windows(".");
    return std::any_of(shown.begin(), shown.end(), [&](const std::string& id) {
      const std::optional<e2e::Geometry> box = user_->geometry(id);
      return id != window_ && box && box->x >= 0 && box->y >= 0 && box->width > 20;
    });
  }

  // The page's switcher, and its entry `downs` keys down.
  void switch_to(int downs, const BusySite& site) {
    bool opened = false;
    // A click before the page is drawn is lost: click again.
    for (int attempt = 0; attempt < 15 && !opened; ++attempt) {
      const e2e::Geometry box = user_->geometry(window_).value_or(e2e::Geometry{});
      user_->click(box.x + kSwitchX, box.y + kSwitchY);
      opened = eventually([&] { return menu_shown(); }, 2s);
    }
    ASSERT_TRUE(opened) << "the switcher did not open";
    std::vector<std::string> keys(static_cast<std::size_t>(downs), "Down");
    keys.push_back("Return");
    user_->keys(keys);
    ASSERT_TRUE(eventually([&] { return title_is(site.window_title()); }))
        << "the switcher did not lead to " << site.origin();
  }

  std::string window_;
};

// The engine's network session goes with the program's web context; a page
// still loading then must not ask it for more, or the engine complains on
// standard error. It does so in some quits only, so the test quits several
// times.
TEST_F(QuitE2eTest, ClosingTheWindowWhilePagesLoadIsQuiet) {
  BusySite alpha("Alpha");
  BusySite beta("Beta");
  BusySite gamma("Gamma");
  const fs::path data_dir = root_ / "data" / "net.varnel.desktop";
  fs::create_directories(data_dir);
  for (int quit = 0; quit < 6; ++quit) {
    SCOPED_TRACE("quit " + std::to_string(quit));
    write_bytes(data_dir / "servers.json",
                json{{"current", alpha.origin()},
                     {"servers",
                      {{{"origin", alpha.origin()}, {"title", "Alpha"}},
                       {{"origin", beta.origin()}, {"title", "Beta"}},
                       {{"origin", gamma.origin()}, {"title", "Gamma"}}}}}
                    .dump());
    const fs::path err = root_ / ("stderr-" + std::to_string(quit) + ".log");
    ASSERT_NO_FATAL_FAILURE(start_program(err));
    ASSERT_TRUE(eventually([&] { return title_is(alpha.window_title()); }));
    user_->focus(window_);
    ASSERT_NO_FATAL_FAILURE(switch_to(2, beta));
    ASSERT_NO_FATAL_FAILURE(switch_to(3, gamma));
    for (const BusySite* site : {&alpha, &beta, &gamma}) {
      const std::size_t polls = site->polls();
      ASSERT_TRUE(eventually([&] { return site->polls() > polls; }))
          << site->origin() << " stopped asking";
    }
    ASSERT_TRUE(user_->ask_to_close(window_));
    EXPECT_EQ(program_->wait(40s), 0);
    EXPECT_EQ(read_bytes(err), "");
  }
}

}  // namespace
