#pragma once

#include <mutex>
#include <utility>

#include "servers/server_list.hpp"

namespace varnel::servers {

// The running program's list behind one mutex. Callers lock only to apply a
// rule and copy what they need; saving and waiting happen after unlocking.
class AppState {
 public:
  explicit AppState(ServerList list) : list_(std::move(list)) {}

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // A deep copy of the list.
  ServerList snapshot() const {
    std::lock_guard lock(mutex_);
    return list_;
  }

  // Runs `f` on the locked list and returns a copy of what it returns (never
  // a reference into the list); `f` must not save, wait or take another lock.
  template <class F>
  auto with_list(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(list_);
  }

 private:
  mutable std::mutex mutex_;
  ServerList list_;
};

}  // namespace varnel::servers
