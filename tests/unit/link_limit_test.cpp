#include "desktop/link_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using varnel::desktop::LinkLimit;
using namespace std::chrono_literals;

// Five links in any ten seconds, the window sliding with each link let
// through; the links refused are not counted.
TEST(LinkLimitTest, LetsFiveLinksThroughInAnyTenSeconds) {
  struct Step {
    std::chrono::milliseconds at;
    bool allowed;
  };
  const Step steps[] = {
      {0ms, true},      {0ms, true},     {2000ms, true},  {4000ms, true},  {8000ms, true},
      {8000ms, false},  {9999ms, false}, {9999ms, false}, {10000ms, true}, {10000ms, true},
      {11999ms, false}, {12000ms, true}, {14000ms, true}, {18000ms, true}, {19000ms, false},
      {40000ms, true},  {40000ms, true}, {40000ms, true}, {40000ms, true}, {40000ms, true},
      {40000ms, false},
  };
  LinkLimit limit;
  const LinkLimit::Clock::time_point start{};
  for (const Step& step : steps) {
    EXPECT_EQ(limit.allow(start + step.at), step.allowed) << step.at.count() << " ms";
  }
}

}  // namespace
