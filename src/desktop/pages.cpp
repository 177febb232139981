/*
 * Keeps the bookkeeping of loaded server pages: their labels, the client build each was loaded
 * with, and how long each has been hidden. Callers reach a LivePages through Pages::with_state,
 * under its mutex.
 */
#include "desktop/pages.hpp"

namespace varnel::desktop {

std::string LivePages::add(const std::string& origin) {
  // The counter is incremented first, so the first label is "server-1".
  ++next;  // unsigned: wraps at 32 bits
  std::string label = "server-" + std::to_string(next);
  // Replacing an old entry of the same origin drops its build, hidden time and pending reload.
  pages.insert_or_assign(origin, LivePage{label, std::nullopt, std::nullopt, false});
  return label;
}

bool LivePages::server_build(const std::string& origin, const std::string& build) {
  const auto found = pages.find(origin);
  if (found == pages.end()) {
    return false;
  }
  LivePage& page = found->second;
  // The same build again changes nothing and asks for no reload.
  if (page.build == build) {
    return false;
  }
  const bool first = !page.build.has_value();
  page.build = build;
  if (first) {
    // The page was loaded with this build.
    return false;
  }
  if (page.hidden_at) {
    return true;
  }
  // A page on screen is not reloaded under the user; it is only marked.
  page.reload_pending = true;
  return false;
}

std::vector<std::string> LivePages::idle(Clock::duration limit) const {
  const Clock::time_point at = now();
  std::vector<std::string> origins;
  for (const auto& [origin, page] : pages) {
    if (!page.hidden_at) {
      continue;
    }
    // A hidden time later than now counts as zero rather than a negative duration, so a clock set
    // back never makes a page idle.
    const Clock::duration hidden =
        *page.hidden_at > at ? Clock::duration::zero() : at - *page.hidden_at;
    if (hidden >= limit) {
      origins.push_back(origin);
    }
  }
  return origins;
}

std::vector<std::string> LivePages::labels() const {
  std::vector<std::string> result;
  result.reserve(pages.size());
  for (const auto& [origin, page] : pages) {
    result.push_back(page.label);
  }
  return result;
}

// Linear scan that returns the first entry with this label.
std::optional<std::string> LivePages::origin_of_label(const std::string& label) const {
  for (const auto& [origin, page] : pages) {
    if (page.label == label) {
      return origin;
    }
  }
  return std::nullopt;
}

}  // namespace varnel::desktop
