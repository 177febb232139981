// What a page may do: which calls need the screen, where a view may go, when
// a print dialog may open, when a page whose process ended loads again.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/page_policy.hpp"

namespace {

using namespace varnel::platform::page_policy;
using namespace std::chrono_literals;

// needs_screen matches exactly: the five window commands, and any name in the list. A trailing
// space, a bare "close" or a command of another plugin does not match.
TEST(PagePolicy, WindowOperationsAndTheListedCommandsNeedTheScreen) {
  const std::vector<std::string> listed = {"show_server_switcher"};
  for (const std::string_view command :
       {"plugin:window|close", "plugin:window|minimize", "plugin:window|toggle_maximize",
        "plugin:window|internal_toggle_maximize", "plugin:window|start_dragging",
        "show_server_switcher"}) {
    EXPECT_TRUE(needs_screen(command, listed)) << command;
  }
  for (const std::string_view command :
       {"server_count", "list_servers", "show_server_switcher ", "plugin:store|get", "close"}) {
    EXPECT_FALSE(needs_screen(command, listed)) << command;
  }
  EXPECT_EQ(off_screen_message("plugin:window|close"),
            "Command plugin:window|close is only for the page on screen");
}

// The local view may stay only on the varnel scheme with host "app" and no port. The scheme is
// matched in any case, and a fragment is fine. Other views may go anywhere except file URLs, in
// any case, and the varnel scheme.
TEST(PagePolicy, TheLocalViewStaysOnTheAppAndNoViewOpensLocalFiles) {
  struct Case {
    bool local_view;
    const char* uri;
    bool allowed;
  };
  const Case cases[] = {
      {true, "varnel://app/index.html", true},
      {true, "varnel://app/index.html#add", true},
      {true, "VARNEL://app/index.html", true},
      {true, "varnel://other/index.html", false},
      {true, "varnel://app:1/index.html", false},
      {true, "file:///home/user/photo.png", false},
      {true, "https://example.test/", false},
      {true, "about:blank", false},
      {true, "", false},
      {false, "https://example.test/a?b#c", true},
      {false, "http://127.0.0.1:8080/", true},
      {false, "about:blank", true},
      {false, "data:text/html,x", true},
      {false, "file:///home/user/photo.png", false},
      {false, "FILE:///etc/hostname", false},
      {false, "varnel://app/index.html", false},
      {false, "varnel://app:bad/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(may_navigate(c.local_view, c.uri), c.allowed)
        << (c.local_view ? "local view: " : "other view: ") << c.uri;
  }
}

// request gives the reason for a refusal, or nullopt when the dialog may open. A dialog that is
// still open blocks any new one, however late. After closed at 10 s, requests are refused for 2 s,
// so 1999 ms is too early and 12 s is allowed.
TEST(PagePolicy, OnePrintDialogAtATimeOnlyOnScreenAndNoneInTheCoolDown) {
  const PrintGate::Clock::time_point t0{};
  PrintGate gate;
  EXPECT_EQ(gate.request(false, t0), std::optional<std::string_view>("the page is not on screen"));
  EXPECT_EQ(gate.request(true, t0), std::nullopt);
  EXPECT_EQ(gate.request(true, t0 + 10s),
            std::optional<std::string_view>("a print dialog is open"));
  gate.closed(t0 + 10s);
  EXPECT_EQ(gate.request(true, t0 + 10s + 1999ms),
            std::optional<std::string_view>("a print dialog was closed just now"));
  EXPECT_EQ(gate.request(false, t0 + 12s),
            std::optional<std::string_view>("the page is not on screen"));
  EXPECT_EQ(gate.request(true, t0 + 12s), std::nullopt);
}

// report is true at most once per 2 s, counted from the last true: at 0 s, then not until 2 s.
TEST(PagePolicy, RefusedPrintsAreReportedOncePerCoolDown) {
  const PrintGate::Clock::time_point t0{};
  PrintGate gate;
  EXPECT_TRUE(gate.report(t0));
  EXPECT_FALSE(gate.report(t0 + 1s));
  EXPECT_FALSE(gate.report(t0 + 1999ms));
  EXPECT_TRUE(gate.report(t0 + 2s));
}

// A page loads again after each end of its process unless it ended again
// before the load of its restart finished or within the limit of it.
TEST(PagePolicy, APageWhoseProcessKeepsEndingIsNotRestarted) {
  // An epoch-based time point makes every instant an exact offset.
  const Restarts::Clock::time_point t0{};
  struct Case {
    const char* what;
    bool loaded;  // the load of the restart finished
    Restarts::Clock::duration after;
    bool allowed;
  };
  const Case cases[] = {
      {"again while the restart still loads, however late", false, 60s, false},
      {"again just after the restart loaded", true, 9999ms, false},
      {"again once the restart loaded and the limit passed", true, 10s, true},
  };
  for (const Case& c : cases) {
    // A fresh Restarts for each case, so that the first allow always passes.
    Restarts restarts;
    ASSERT_TRUE(restarts.allow(t0)) << c.what;
    if (c.loaded) {
      restarts.loaded();
    }
    EXPECT_EQ(restarts.allow(t0 + c.after), c.allowed) << c.what;
  }

  // Each restart counts from its own time and waits for its own load.
  Restarts restarts;
  restarts.loaded();
  for (const auto at : {t0, t0 + 60s, t0 + 120s}) {
    ASSERT_TRUE(restarts.allow(at));
    restarts.loaded();
  }
  ASSERT_TRUE(restarts.allow(t0 + 180s));
  EXPECT_FALSE(restarts.allow(t0 + 300s));
}

}  // namespace
