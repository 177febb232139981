// Bookkeeping of loaded server pages: labels, builds and idle pages.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "desktop/pages.hpp"

namespace {

using namespace std::chrono_literals;
using varnel::desktop::Clock;
using varnel::desktop::LivePages;

const std::string kA = "https://a.example";
const std::string kB = "https://b.example";

// Labels are "server-N" from a counter that keeps rising when entries are erased. Adding the same
// origin again gives a new label, clears build and hidden_at, and retires the old label.
TEST(LivePagesTest, LabelsCountUpAndAreNeverReused) {
  LivePages pages;
  EXPECT_TRUE(pages.labels().empty());
  EXPECT_EQ(pages.add(kA), "server-1");
  pages.pages.erase(kA);
  EXPECT_EQ(pages.add(kB), "server-2");

  // A second add for an origin replaces its entry with a fresh one.
  pages.server_build(kB, "1");
  pages.pages.at(kB).hidden_at = Clock::now();
  EXPECT_EQ(pages.add(kB), "server-3");
  EXPECT_EQ(pages.pages.size(), 1u);
  EXPECT_EQ(pages.pages.at(kB).build, std::nullopt);
  EXPECT_EQ(pages.pages.at(kB).hidden_at, std::nullopt);
  EXPECT_EQ(pages.labels(), std::vector<std::string>{"server-3"});
  EXPECT_EQ(pages.origin_of_label("server-3"), kB);
  EXPECT_EQ(pages.origin_of_label("server-2"), std::nullopt);
}

// At the largest 32-bit value the next label is "server-0", so the counter wraps.
TEST(LivePagesTest, TheCounterWrapsAtThirtyTwoBits) {
  LivePages pages;
  pages.next = 4294967295u;
  EXPECT_EQ(pages.add(kA), "server-0");
}

// server_build always records the build it was given. It asks for a reload now only for a new
// build on a hidden page. On screen it sets reload_pending instead. A first build never reloads,
// and the same build leaves a pending reload in place.
TEST(LivePagesTest, ServerBuildDecidesWhenToReload) {
  struct Case {
    const char* name;
    std::optional<std::string> recorded;
    bool hidden;
    bool pending;
    std::string seen;
    bool reload_now;
    bool pending_after;
  };
  const Case cases[] = {
      {"first build while on screen", std::nullopt, false, false, "1", false, false},
      {"first build while hidden", std::nullopt, true, false, "1", false, false},
      {"same build", "1", true, false, "1", false, false},
      {"same build keeps a pending reload", "1", false, true, "1", false, true},
      {"new build while hidden", "1", true, false, "2", true, false},
      {"new build while on screen", "1", false, false, "2", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LivePages pages;
    pages.add(kA);
    auto& page = pages.pages.at(kA);
    page.build = c.recorded;
    page.reload_pending = c.pending;
    if (c.hidden) {
      page.hidden_at = Clock::now();
    }
    EXPECT_EQ(pages.server_build(kA, c.seen), c.reload_now);
    EXPECT_EQ(page.build, c.seen);
    EXPECT_EQ(page.reload_pending, c.pending_after);
  }

  // An unknown origin gives false, adds no entry and leaves other entries alone.
  LivePages empty;
  EXPECT_FALSE(empty.server_build(kA, "1"));
  empty.add(kB);
  EXPECT_FALSE(empty.server_build(kA, "1"));
  EXPECT_EQ(empty.pages.at(kB).build, std::nullopt);
  EXPECT_EQ(empty.pages.count(kA), 0u);
}

// idle lists pages hidden for at least the limit, so exactly 3600 s counts and 3599 s counts only
// after 1 s more. Pages never hidden, or stamped later than now, are not idle. idle removes
// nothing, and its order is not relied on, so the result is sorted.
TEST(LivePagesTest, IdleCountsFromWhenEachPageWasHidden) {
  Clock::time_point now = Clock::now();
  LivePages pages;
  // Setting now puts the clock that idle reads under the test's control.
  pages.now = [&now] { return now; };
  pages.add("https://shown.example");
  pages.add("https://hour.example");
  pages.add("https://almost.example");
  pages.add("https://later.example");
  pages.pages.at("https://hour.example").hidden_at = now - 3600s;
  pages.pages.at("https://almost.example").hidden_at = now - 3599s;
  // A stamp after the clock's reading counts as hidden for no time.
  pages.pages.at("https://later.example").hidden_at = now + 5s;

  EXPECT_EQ(pages.idle(3600s), std::vector<std::string>{"https://hour.example"});
  EXPECT_EQ(pages.pages.size(), 4u);

  now += 1s;
  std::vector<std::string> idle = pages.idle(3600s);
  std::sort(idle.begin(), idle.end());
  EXPECT_EQ(idle, (std::vector<std::string>{"https://almost.example", "https://hour.example"}));
}

}  // namespace
