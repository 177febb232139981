#include "platform/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

namespace varnel::platform {

// How long an idle worker waits for work before it ends.
constexpr auto kIdleLinger = std::chrono::seconds(30);

namespace {

// A task that throws fails alone: the program and the worker go on.
void run_caught(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& error) {
    std::cerr << "a task failed: " << error.what() << "\n";
  } catch (...) {
    std::cerr << "a task failed\n";
  }
}

}  // namespace

struct Runtime::Pool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  std::size_t idle = 0;
  bool stopping = false;

  static void work(std::shared_ptr<Pool> pool) {
    std::unique_lock lock(pool->mutex);
    while (true) {
      if (pool->tasks.empty()) {
        if (pool->stopping) {
          return;
        }
        ++pool->idle;
        const bool woken = pool->wake.wait_for(
            lock, kIdleLinger, [&] { return !pool->tasks.empty() || pool->stopping; });
        --pool->idle;
        if (!woken) {
          return;
        }
        continue;
      }
      std::function<void()> task = std::move(pool->tasks.front());
      pool->tasks.pop_front();
      lock.unlock();
      run_caught(task);
      // Whatever the task captured goes before the worker looks for more: a
      // task that failed breaks its promises there, so its waiters see it.
      task = nullptr;
      lock.lock();
    }
  }
};

Runtime::Runtime() : pool_(std::make_shared<Pool>()) {}

Runtime::~Runtime() {
  {
    std::lock_guard lock(pool_->mutex);
    pool_->stopping = true;
  }
  pool_->wake.notify_all();
}

void Runtime::spawn(std::function<void()> task) {
  std::unique_lock lock(pool_->mutex);
  pool_->tasks.push_back(std::move(task));
  // Idle workers not yet woken by earlier spawns can take it.
  if (pool_->idle >= pool_->tasks.size()) {
    lock.unlock();
    pool_->wake.notify_one();
    return;
  }
  lock.unlock();
  try {
    std::thread(Pool::work, pool_).detach();
  } catch (const std::system_error& error) {
    // The task stays queued for the next worker that frees up.
    std::cerr << "cannot start a worker thread: " << error.what() << "\n";
  }
}

void sleep_for(std::chrono::steady_clock::duration duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace varnel::platform
