// The background loop in the running program: idle pages closed and client
// builds checked, pass by pass, with the loop's sleep stepped by hand.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "desktop/background.hpp"
#include "desktop/lifecycle.hpp"
#include "desktop/menu.hpp"
#include "desktop/pages.hpp"
#include "desktop/run.hpp"
#include "desktop_fixture.hpp"
#include "fake_server.hpp"
#include "harness.hpp"
#include "platform/app.hpp"
#include "platform/webview.hpp"

namespace {

using namespace std::chrono_literals;
using gui_test::LoadCount;
using gui_test::pump_until;
using gui_test::wait_loaded;
using nlohmann::json;
using varnel::desktop::Clock;
using varnel::desktop::Pages;
using varnel::desktop::PagesState;

constexpr Clock::duration kPeriod = 7min;

// Stands in for the loop's sleep: each call waits until the test lets one
// more pass run. Shared, as the loop may outlive the test that made it.
class Stepper {
 public:
  void sleep(Clock::duration period) {
    std::unique_lock lock(mutex_);
    ++sleeps_;
    period_ = period;
    wake_.wait(lock, [this] { return allowed_ > 0 || released_; });
    if (allowed_ > 0) {
      --allowed_;
    }
  }
  void allow_one() {
    {
      std::lock_guard lock(mutex_);
      ++allowed_;
    }
    wake_.notify_all();
  }
  // No more waiting: for a loop that has to find out the app is gone.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    wake_.notify_all();
  }
  int sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  Clock::duration period() const {
    std::lock_guard lock(mutex_);
    return period_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  int sleeps_ = 0;
  int allowed_ = 0;
  bool released_ = false;
  Clock::duration period_{};
};

// A server whose root carries the client build it is set to serve, if any;
// its other paths are plain pages naming where they are.
class Site {
 public:
  Site() {
    server_.routes().Get(
        ".*", [this](const httplib::Request& request, httplib::Response& response) {
          if (request.path != "/") {
            response.set_content("<!doctype html><title>" + request.path + "</title>", "text/html");
            return;
          }
          const std::optional<std::string> served = build();
          response.set_content(
              served ? "<!doctype html><script>const settings = {\"toolbarBuild\": \"" + *served +
                           "\"};</script>"
                     : std::string("<!doctype html><p>no build here"),
              "text/html");
        });
    server_.start();
  }

  std::string origin() const { return server_.origin(); }

  void serve(std::optional<std::string> build) {
    std::lock_guard lock(mutex_);
    build_ = std::move(build);
  }
  std::optional<std::string> build() const {
    std::lock_guard lock(mutex_);
    return build_;
  }

  // Requests for the root. The pages live at "/page", the start page asks
  // "/api/v1/instance": only build checks ask for "/".
  int build_checks() const {
    int count = 0;
    for (const testing_support::RecordedRequest& request : server_.requests()) {
      count += request.path == "/" ? 1 : 0;
    }
    return count;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> build_;
  // Last, so that it is destroyed first: its handlers read build_ until it has stopped.
  testing_support::FakeServer server_;
};

class BackgroundTest : public gui_test::DesktopTest {
 protected:
  void TearDown() override {
    stop();
    if (stepper_) {
      stepper_->release();
    }
  }

  // The three sites listed, each remembered at its "/page".
  void given_sites(const std::optional<int>& current) {
    json servers = json::array();
    for (const Site& site : sites_) {
      servers.push_back(
          {{"origin", site.origin()}, {"title", ""}, {"last_url", site.origin() + "/page"}});
    }
    given_store({{"servers", servers},
                 {"current", current ? json(sites_[*current].origin()) : json(nullptr)}});
  }

  // A second loop beside the app's own, asleep before its first pass.
  void start_loop(std::uint32_t build_every) {
    start_loop({.period = kPeriod, .build_every = build_every, .sleep = {}});
  }
  // The same with the given pace; only its sleep is the test's.
  void start_loop(varnel::desktop::BackgroundTiming timing) {
    stepper_ = std::make_shared<Stepper>();
    timing.sleep = [stepper = stepper_](Clock::duration period) { stepper->sleep(period); };
    varnel::desktop::spawn_background_checks(*app_, std::move(timing));
    ASSERT_TRUE(pump_until([&] { return stepper_->sleeps() == 1; }));
  }

  // Lets passes run one by one, each until the loop sleeps again.
  void step(int passes) {
    for (int i = 0; i < passes; ++i) {
      const int before = stepper_->sleeps();
      stepper_->allow_one();
      ASSERT_TRUE(pump_until([&] { return stepper_->sleeps() == before + 1; }));
    }
  }

  void replace_clock() {
    app_->state<Pages>()->with_state(
        [this](PagesState& state) { state.live_pages.now = [this] { return now_; }; });
  }

  std::optional<std::string> label_of(int site) const {
    return DesktopTest::label_of(sites_[site].origin());
  }
  std::optional<std::string> build_of(int site) const {
    const std::optional<varnel::desktop::LivePage> page = live_page(sites_[site].origin());
    return page ? page->build : std::nullopt;
  }
  using DesktopTest::view;
  WebKitWebView* view(int site) const {
    const std::optional<std::string> label = label_of(site);
    return label ? view(*label) : nullptr;
  }

  // Puts a site's page on screen (the current one is there from the start)
  // and waits for its load and for the build check that showing it starts.
  void show(int site) {
    if (pages().visible != sites_[site].origin()) {
      varnel::desktop::on_menu_event(*app_, {"server:" + sites_[site].origin()});
    }
    ASSERT_TRUE(pump_until([&] { return view(site) != nullptr; }));
    ASSERT_TRUE(wait_loaded(view(site), sites_[site].origin() + "/page"));
    ASSERT_TRUE(pump_until([&] { return sites_[site].build_checks() == 1; }));
    const std::optional<std::string> served = sites_[site].build();
    ASSERT_TRUE(pump_until([&] { return build_of(site) == served; }));
  }

  void expect_build_checks(const std::array<int, 3>& expected) const {
    for (int site = 0; site < 3; ++site) {
      EXPECT_EQ(sites_[site].build_checks(), expected[site]) << "site " << site;
    }
  }

  std::array<Site, 3> sites_;
  Clock::time_point now_ = Clock::now();
  std::shared_ptr<Stepper> stepper_;
};

TEST_F(BackgroundTest, WithoutLoadedPagesNothingIsCheckedAndTheLoopEndsWithTheApp) {
  given_sites(std::nullopt);
  start();
  start_loop(2);
  step(4);
  EXPECT_EQ(stepper_->period(), kPeriod);
  EXPECT_TRUE(pages().live_pages.pages.empty());
  expect_build_checks({0, 0, 0});

  // Once the app has finished, the next pass ends the loop and lets go of
  // its timing.
  stop();
  const std::weak_ptr<Stepper> held = stepper_;
  stepper_->allow_one();
  stepper_.reset();
  EXPECT_TRUE(pump_until([&] { return held.expired(); }));
}

TEST_F(BackgroundTest, ByDefaultPassesComeAMinuteApartAndEveryTenthChecksBuilds) {
  given_sites(0);
  start();
  show(0);
  start_loop(varnel::desktop::BackgroundTiming{});
  EXPECT_EQ(stepper_->period(), Clock::duration(60s));
  step(9);
  expect_build_checks({1, 0, 0});
  step(1);
  expect_build_checks({2, 0, 0});
  EXPECT_EQ(stepper_->period(), Clock::duration(60s));
}

TEST_F(BackgroundTest, ChangedBuildsReloadHiddenPagesAtOnceAndShownPagesWhenHidden) {
  // Alpha (0) and Beta (1) serve a build; the third serves none yet.
  sites_[0].serve("1");
  sites_[1].serve("1");
  given_sites(0);
  start();
  show(0);
  show(2);
  show(1);
  LoadCount alpha(view(0));
  LoadCount beta(view(1));
  LoadCount third(view(2));
  start_loop(2);

  // Alpha (hidden) and Beta (on screen) move on; only every second pass asks.
  sites_[0].serve("2");
  sites_[1].serve("2");
  step(1);
  expect_build_checks({1, 1, 1});
  EXPECT_EQ(build_of(0), "1");
  step(1);
  expect_build_checks({2, 2, 2});
  EXPECT_EQ(build_of(0), "2");
  EXPECT_EQ(build_of(1), "2");
  EXPECT_EQ(build_of(2), std::nullopt);
  ASSERT_TRUE(pump_until([&] { return alpha.started == 1; }));
  EXPECT_TRUE(wait_loaded(view(0), sites_[0].origin() + "/page"));

  // The third's first build is only recorded, though its page is hidden;
  // unchanged builds leave their pages alone.
  sites_[2].serve("1");
  step(2);
  expect_build_checks({3, 3, 3});
  EXPECT_EQ(build_of(2), "1");
  EXPECT_TRUE(pages().live_pages.pages.at(sites_[1].origin()).reload_pending);
  EXPECT_EQ(beta.started, 0);

  // Beta's reload comes once it leaves the screen, and only once.
  varnel::desktop::show_start_page(*app_, std::nullopt);
  ASSERT_TRUE(pump_until([&] { return beta.started == 1; }));
  EXPECT_TRUE(wait_loaded(view(1), sites_[1].origin() + "/page"));
  step(2);
  expect_build_checks({4, 4, 4});
  gui_test::pump_pending();
  EXPECT_EQ(alpha.started, 1);
  EXPECT_EQ(beta.started, 1);
  EXPECT_EQ(third.started, 0);
}

TEST_F(BackgroundTest, APageIdleForAnHourIsClosedBeforeThePassChecksBuilds) {
  for (Site& site : sites_) {
    site.serve("1");
  }
  given_sites(0);
  start();
  replace_clock();
  show(0);
  show(2);  // the first is hidden from now on
  now_ += 30min;
  show(1);  // the third is hidden half an hour later
  now_ += 30min;
  start_loop(1);

  step(1);
  EXPECT_EQ(label_of(0), std::nullopt);
  EXPECT_EQ(view(0), nullptr);
  EXPECT_NE(view(2), nullptr);
  expect_build_checks({1, 2, 2});
}

}  // namespace
