/*
 * Lets each caller through at most kLinks times within any sliding kSpan of time.
 */
#include "desktop/link_limit.hpp"

namespace varnel::desktop {

bool LinkLimit::allow(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= kSpan) {
    recent_.pop_front();
  }
  if (recent_.size() >= kLinks) {
    return false;
  }
  recent_.push_back(now);
  return true;
}

}  // namespace varnel::desktop
