#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace varnel::platform {

// Detached tasks on worker threads. Tasks may block waiting for other tasks
// or for the GUI thread, so a task never waits for a free worker: when all
// are busy a new one starts. Idle workers linger a while, then end.
// One-shot channels between tasks are std::promise / std::future.
class Runtime {
 public:
  Runtime();
  // Busy workers finish their task and end; nobody is joined.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);

 private:
  struct Pool;
  std::shared_ptr<Pool> pool_;
};

// Suspends the calling task.
void sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace varnel::platform
