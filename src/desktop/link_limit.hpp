#pragma once

// How many links one page may hand to the desktop's handlers: a page that
// opens windows in a loop would otherwise start the browser once per call.

#include <chrono>
#include <cstddef>
#include <deque>

namespace varnel::desktop {

class LinkLimit {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kLinks = 5;
  static constexpr std::chrono::seconds kSpan{10};

  // True, and counted, when fewer than kLinks links were let through in the
  // kSpan before `now`; false otherwise, and the link is not counted.
  bool allow(Clock::time_point now);

 private:
  // The times of the links let through, oldest first; at most kLinks.
  std::deque<Clock::time_point> recent_;
};

}  // namespace varnel::desktop
