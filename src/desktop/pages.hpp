#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace varnel::desktop {

using Clock = std::chrono::steady_clock;

// A loaded server page.
struct LivePage {
  // The label of its web view in window "main".
  std::string label;
  // The server's client build last recorded for the page.
  std::optional<std::string> build;
  // When the page was last hidden; none while on screen or never hidden.
  std::optional<Clock::time_point> hidden_at;
  // A new build came while the page was on screen: reload when next hidden.
  bool reload_pending = false;
};

// The loaded server pages by origin, and the counter for their labels.
struct LivePages {
  std::unordered_map<std::string, LivePage> pages;
  std::uint32_t next = 0;
  // The monotonic clock; tests replace it.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

  // Makes the entry of a new page (replacing an old one of the origin) and
  // returns its label: "server-1", "server-2", ... never reused in a run.
  std::string add(const std::string& origin);
  // Records a client build seen for the origin's server; true when the page
  // is hidden and must be reloaded now.
  bool server_build(const std::string& origin, const std::string& build);
  // Origins of the pages hidden for at least `limit`.
  std::vector<std::string> idle(Clock::duration limit) const;
  std::vector<std::string> labels() const;
  // The origin of the entry under `label`.
  std::optional<std::string> origin_of_label(const std::string& label) const;
};

struct PagesState {
  // The origin of the server page on screen; none while the start page shows.
  std::optional<std::string> visible;
  LivePages live_pages;
};

// The page bookkeeping behind one mutex. Callers lock only to read or change
// it and copy out what they need: no web view call, save, wait or other lock
// happens under it.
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
