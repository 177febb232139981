// The async run time: tasks that wait on later tasks still finish.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "platform/runtime.hpp"

namespace {

using varnel::platform::Runtime;

TEST(RuntimeTest, TasksWaitingOnLaterTasksAllFinish) {
  // Each task waits for the one spawned after it: a pool of fixed size would
  // stall with all its workers waiting.
  constexpr int kTasks = 64;
  Runtime runtime;
  std::vector<std::promise<int>> results(kTasks + 1);
  std::vector<std::shared_future<int>> futures;
  for (auto& result : results) {
    futures.push_back(result.get_future().share());
  }
  for (int i = 0; i < kTasks; ++i) {
    runtime.spawn([i, &results, next = futures[i + 1]] { results[i].set_value(next.get() + 1); });
  }
  results[kTasks].set_value(0);
  EXPECT_EQ(futures[0].get(), kTasks);
}

TEST(RuntimeTest, ATaskThatThrowsFailsAloneAndItsWaiterSeesIt) {
  Runtime runtime;
  for (const auto& fault : std::vector<std::function<void()>>{
           [] { throw std::bad_alloc(); }, [] { throw std::runtime_error("broken"); },
           [] { throw 7; }}) {
    auto promise = std::make_shared<std::promise<int>>();
    std::future<int> waiter = promise->get_future();
    runtime.spawn([promise = std::move(promise), fault] {
      fault();
      promise->set_value(1);
    });
    EXPECT_THROW(waiter.get(), std::future_error);
  }
  // The process and the run time go on.
  std::promise<int> after;
  std::future<int> later = after.get_future();
  runtime.spawn([&after] { after.set_value(2); });
  EXPECT_EQ(later.get(), 2);
}

}  // namespace
