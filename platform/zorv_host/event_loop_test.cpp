#include "zorv_host/event_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace zorv_host {
namespace {

using namespace std::chrono_literals;

Task<int> value_after(int value, Duration delay, std::vector<int>* completion_order = nullptr) {
  co_await sleep(delay);
  if (completion_order) completion_order->push_back(value);
  co_return value;
}

Task<int> fail_after(Duration delay, std::string message) {
  co_await sleep(delay);
  throw ValueError(std::move(message));
}

TEST(Gather, ResultsKeepInputOrderWhateverTheCompletionOrder) {
  std::vector<int> completed;
  auto results = run([](std::vector<int>* order) -> Task<std::vector<int>> {
    std::vector<Task<int>> tasks;
    tasks.push_back(value_after(1, 30ms, order));
    tasks.push_back(value_after(2, 1ms, order));
    tasks.push_back(value_after(3, 15ms, order));
    co_return co_await gather(std::move(tasks));
  }(&completed));
  EXPECT_EQ(results, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(completed, (std::vector<int>{2, 3, 1}));
}

TEST(Gather, EmptyListGivesEmptyResult) {
  auto results = run(gather(std::vector<Task<int>>{}));
  EXPECT_TRUE(results.empty());
}

TEST(Gather, FirstFailureIsRaisedAtOnceWhileTheOthersRunToTheirEnd) {
  std::vector<int> completed;
  std::vector<int> completed_when_raised;
  std::string error;
  run([](std::vector<int>* order, std::vector<int>* seen, std::string* message) -> Task<void> {
    std::vector<Task<int>> tasks;
    tasks.push_back(value_after(1, 40ms, order));
    tasks.push_back(fail_after(5ms, "first"));
    tasks.push_back(fail_after(20ms, "second"));
    try {
      co_await gather(std::move(tasks));
    } catch (const ValueError& e) {
      *message = e.what();
      *seen = *order;
    }
  }(&completed, &completed_when_raised, &error));
  EXPECT_EQ(error, "first");
  EXPECT_TRUE(completed_when_raised.empty());   // raised before the slow task finished
  EXPECT_EQ(completed, (std::vector<int>{1}));  // which still ran to its end
}

TEST(Gather, TwoTaskFormReturnsATuple) {
  auto [number, text] = run(gather(value_after(7, 2ms), []() -> Task<std::string> { co_return "seven"; }()));
  EXPECT_EQ(number, 7);
  EXPECT_EQ(text, "seven");
}

struct Outcome {
  bool cancelled = false;
  bool caught_as_exception = false;
};

Task<int> observe_cancellation(Outcome* outcome) {
  try {
    co_await sleep(10s);
  } catch (const CancelledError&) {
    outcome->cancelled = true;
    throw;
  } catch (const Exception&) {
    outcome->caught_as_exception = true;
  }
  co_return 0;
}

TEST(Gather, CancellingTheGathererCancelsTheRunningTasks) {
  Outcome a, b, gatherer;
  bool timed_out = false;
  auto started = std::chrono::steady_clock::now();
  run([](Outcome* x, Outcome* y, Outcome* g, bool* flag) -> Task<void> {
    auto guarded_gather = [](Outcome* first, Outcome* second, Outcome* self) -> Task<void> {
      std::vector<Task<int>> tasks;
      tasks.push_back(observe_cancellation(first));
      tasks.push_back(observe_cancellation(second));
      try {
        co_await gather(std::move(tasks));
      } catch (const CancelledError&) {
        self->cancelled = true;
        throw;
      } catch (const Exception&) {
        self->caught_as_exception = true;
      }
    };
    try {
      co_await wait_for(guarded_gather(x, y, g), 10ms);
    } catch (const TimeoutError&) {
      *flag = true;
    }
  }(&a, &b, &gatherer, &timed_out));
  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(gatherer.cancelled);  // the gatherer itself raises the host's cancellation
  EXPECT_FALSE(gatherer.caught_as_exception);
  EXPECT_TRUE(a.cancelled);
  EXPECT_TRUE(b.cancelled);
  EXPECT_FALSE(a.caught_as_exception);
  EXPECT_FALSE(b.caught_as_exception);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // nothing waited for the 10 s sleeps
}

TEST(WaitFor, ReturnsTheResultOrTheTasksOwnError) {
  EXPECT_EQ(run(wait_for(value_after(5, 1ms), 1s)), 5);
  EXPECT_THROW(run(wait_for(fail_after(1ms, "boom"), 1s)), ValueError);
}

TEST(WaitFor, CancellationIsNotCaughtAsAnException) {
  Outcome outcome;
  EXPECT_THROW(run(wait_for(observe_cancellation(&outcome), 5ms)), TimeoutError);
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_FALSE(outcome.caught_as_exception);
  static_assert(!std::is_base_of_v<Exception, CancelledError>);
  static_assert(std::is_base_of_v<Exception, TimeoutError>);
}

TEST(Run, RethrowsTheTasksError) { EXPECT_THROW(run(fail_after(0ms, "x")), ValueError); }

Task<void> hold(AsyncLock* lock, int id, Duration held_for, std::vector<std::string>* trace) {
  auto guard = co_await lock->scoped();
  trace->push_back("enter " + std::to_string(id));
  co_await sleep(held_for);
  trace->push_back("leave " + std::to_string(id));
}

TEST(AsyncLock, ExcludesAndServesWaitersInArrivalOrder) {
  AsyncLock lock;
  std::vector<std::string> trace;
  run([](AsyncLock* l, std::vector<std::string>* t) -> Task<void> {
    std::vector<Task<void>> tasks;
    tasks.push_back(hold(l, 1, 10ms, t));
    tasks.push_back(hold(l, 2, 1ms, t));
    tasks.push_back(hold(l, 3, 1ms, t));
    co_await gather(std::move(tasks));
  }(&lock, &trace));
  EXPECT_EQ(trace,
            (std::vector<std::string>{"enter 1", "leave 1", "enter 2", "leave 2", "enter 3", "leave 3"}));
  EXPECT_FALSE(lock.locked());
}

TEST(AsyncLock, AWaiterCancelledWhileWaitingDoesNotTakeTheLock) {
  AsyncLock lock;
  std::vector<std::string> trace;
  bool timed_out = false;
  run([](AsyncLock* l, std::vector<std::string>* t, bool* flag) -> Task<void> {
    co_await l->lock();
    try {
      co_await wait_for(hold(l, 2, 1ms, t), 5ms);
    } catch (const TimeoutError&) {
      *flag = true;
    }
    l->unlock();
    co_await hold(l, 3, 1ms, t);
  }(&lock, &trace, &timed_out));
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(trace, (std::vector<std::string>{"enter 3", "leave 3"}));
  EXPECT_FALSE(lock.locked());
}

}  // namespace
}  // namespace zorv_host
