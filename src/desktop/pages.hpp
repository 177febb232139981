#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace varnel::desktop {

// A loaded server page.
struct LivePage {
  std::string label;
};

// The loaded server pages by origin, and the counter for their labels.
struct LivePages {
  std::unordered_map<std::string, LivePage> pages;
  std::uint32_t next = 0;
};

struct PagesState {
  // The origin of the server page on screen; none while the start page shows.
  std::optional<std::string> visible;
  LivePages live_pages;
};

// The page bookkeeping behind one mutex. Callers lock only to read or change
// it and copy out what they need; no web view call happens under the lock.
class Pages {
 public:
  Pages() = default;
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(state_);
  }

 private:
  std::mutex mutex_;
  PagesState state_;
};

}  // namespace varnel::desktop
