#include "zorv_host/event_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "zorv_host/testing/timing.hpp"

namespace zorv_host {
namespace {

using namespace std::chrono_literals;
using testing::kOutOfReach;

Task<int> value_after(int value, Duration delay, std::vector<int>* completion_order = nullptr) {
  co_await sleep(delay);
  if (completion_order) completion_order->push_back(value);
  co_return value;
}

// Completes with `value` without ever suspending: at once when started.
Task<int> value_now(int value, std::vector<int>* completion_order) {
  completion_order->push_back(value);
  co_return value;
}

Task<int> fail_after(Duration delay, std::string message) {
  co_await sleep(delay);
  throw ValueError(std::move(message));
}

// The tasks start in input order. The second never suspends, so it ends first; of the other two
// the first started has the earlier deadline, whatever the time between their starts.
TEST(Gather, ResultsKeepInputOrderWhateverTheCompletionOrder) {
  std::vector<int> completed;
  auto results = run([](std::vector<int>* order) -> Task<std::vector<int>> {
    std::vector<Task<int>> tasks;
    tasks.push_back(value_after(1, 1ms, order));
    tasks.push_back(value_now(2, order));
    tasks.push_back(value_after(3, 2ms, order));
    co_return co_await gather(std::move(tasks));
  }(&completed));
  EXPECT_EQ(results, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(completed, (std::vector<int>{2, 1, 3}));
}

TEST(Gather, EmptyListGivesEmptyResult) {
  auto results = run(gather(std::vector<Task<int>>{}));
  EXPECT_TRUE(results.empty());
}

// Completes with `value` once `*go` is set, looking at it once a turn of the loop; fails when it
// is not set within many turns.
Task<int> value_once_set(int value, const bool* go, std::vector<int>* completion_order) {
  for (int turn = 0; !*go; ++turn) {
    if (turn == 1000) throw RuntimeError("the signal never came");
    co_await sleep(0ms);
  }
  completion_order->push_back(value);
  co_return value;
}

// The slow task ends only after the failure has reached the caller: had the failure been held back
// until every task ended, the slow task would have given up waiting and never completed. The
// main task then stays until the leftovers have ended on their own.
TEST(Gather, FirstFailureIsRaisedAtOnceWhileTheOthersRunToTheirEnd) {
  std::vector<int> completed;
  bool raised = false;
  std::string error;
  run([](std::vector<int>* order, bool* go, std::string* message) -> Task<void> {
    std::vector<Task<int>> tasks;
    tasks.push_back(value_once_set(1, go, order));
    tasks.push_back(fail_after(0ms, "first"));
    tasks.push_back(fail_after(1ms, "second"));  // started later with a longer delay: fails later
    try {
      co_await gather(std::move(tasks));
    } catch (const ValueError& e) {
      *message = e.what();
      *go = true;
    }
    for (int turn = 0; turn < 1000 && order->empty(); ++turn) co_await sleep(0ms);
    co_await sleep(1ms);  // set after the second failure's timer, with as long a delay: ends later
  }(&completed, &raised, &error));
  EXPECT_EQ(error, "first");
  EXPECT_EQ(completed, (std::vector<int>{1}));  // the slow task ran to its end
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

// Sleeps for a time no test waits for, so that only a cancellation ends it.
Task<int> observe_cancellation(Outcome* outcome) {
  try {
    co_await sleep(kOutOfReach);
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
  EXPECT_LT(std::chrono::steady_clock::now() - started, kOutOfReach / 2);  // nothing waited for the sleeps
}

TEST(WaitFor, ReturnsTheResultOrTheTasksOwnError) {
  EXPECT_EQ(run(wait_for(value_after(5, 1ms), kOutOfReach)), 5);
  EXPECT_THROW(run(wait_for(fail_after(1ms, "boom"), kOutOfReach)), ValueError);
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

// A task that completed is never reported as timed out, even when its end and the deadline fall
// in the same turn of the loop.
TEST(WaitFor, ACompletedTaskIsNeverReportedAsTimedOut) {
  int completed = 0, returned = 0, timed_out = 0;
  run([](int* done, int* results, int* timeouts) -> Task<void> {
    for (int i = 0; i < 300; ++i) {
      auto task = [](int* finished) -> Task<int> {
        co_await sleep(std::chrono::microseconds(200));
        ++*finished;
        co_return 7;
      };
      int before = *done;
      try {
        EXPECT_EQ(co_await wait_for(task(done), std::chrono::microseconds(200)), 7);
        ++*results;
      } catch (const TimeoutError&) {
        ++*timeouts;
        EXPECT_EQ(*done, before) << "the task completed, yet its result was dropped";
      }
    }
  }(&completed, &returned, &timed_out));
  EXPECT_EQ(completed, returned);
  EXPECT_EQ(returned + timed_out, 300);
}

// A deadline on `lock()` racing the holder's `unlock()`: either the waiter got the lock (and
// releases it) or the lock passed on; it is never left held by nobody.
TEST(WaitFor, ALockRacingItsDeadlineIsNeverLost) {
  int acquired = 0, timed_out = 0;
  run([](int* got, int* timeouts) -> Task<void> {
    AsyncLock lock;
    for (int i = 0; i < 300; ++i) {
      co_await lock.lock();
      auto release_later = [](AsyncLock* l) -> Task<void> {
        co_await sleep(std::chrono::microseconds(300));
        l->unlock();
      };
      auto wait_then_release = [](AsyncLock* l, int* g, int* t) -> Task<void> {
        try {
          co_await wait_for(l->lock(), std::chrono::microseconds(300));
          ++*g;
          l->unlock();
        } catch (const TimeoutError&) {
          ++*t;
        }
      };
      std::vector<Task<void>> both;
      both.push_back(release_later(&lock));
      both.push_back(wait_then_release(&lock, got, timeouts));
      co_await gather(std::move(both));
      EXPECT_FALSE(lock.locked()) << "iteration " << i;
      if (lock.locked()) co_return;
    }
  }(&acquired, &timed_out));
  EXPECT_EQ(acquired + timed_out, 300);
}

TEST(WaitFor, AnOuterCancellationCancelsTheTaskAndWaitsForIt) {
  Outcome inner;
  bool outer_timed_out = false;
  run([](Outcome* o, bool* flag) -> Task<void> {
    try {
      co_await wait_for(wait_for(observe_cancellation(o), kOutOfReach), 5ms);
    } catch (const TimeoutError&) {
      *flag = true;
    }
  }(&inner, &outer_timed_out));
  EXPECT_TRUE(outer_timed_out);
  EXPECT_TRUE(inner.cancelled);
  EXPECT_FALSE(inner.caught_as_exception);
}

// After catching the cancellation a task may still await (clean-up), and nothing but
// CancelledError ever reaches it.
TEST(Cancellation, IsAlwaysCancelledErrorAndACleanUpAwaitWorks) {
  struct Trace {
    bool cancelled = false;
    bool cleaned_up = false;
    std::string other_error;
  } trace;
  auto task = [](Trace* t) -> Task<void> {
    try {
      co_await sleep(kOutOfReach);
    } catch (const CancelledError&) {
      t->cancelled = true;
    }
    if (!t->cancelled) co_return;
    try {
      co_await sleep(1ms);
      t->cleaned_up = true;
    } catch (const std::exception& e) {
      t->other_error = e.what();
    }
    throw CancelledError();
  };
  EXPECT_THROW(run(wait_for(task(&trace), 5ms)), TimeoutError);
  EXPECT_TRUE(trace.cancelled);
  EXPECT_TRUE(trace.cleaned_up);
  EXPECT_EQ(trace.other_error, "");
}

// A cancellation that arrives while the task is between operations is delivered, as
// CancelledError, at the next host operation it awaits.
TEST(Cancellation, ReachesATaskBetweenOperationsAtItsNextAwait) {
  bool cancelled_at_next_await = false;
  auto task = [](bool* flag) -> Task<void> {
    // Cancelled while this nested task is running; its timer has already fired.
    co_await sleep(0ms);
    try {
      co_await sleep(kOutOfReach);
    } catch (const CancelledError&) {
      *flag = true;
      throw;
    }
  };
  auto outer = [](Task<void> inner) -> Task<void> {
    std::vector<Task<void>> one;
    one.push_back(std::move(inner));
    co_await gather(std::move(one));
  };
  EXPECT_THROW(run(wait_for(outer(task(&cancelled_at_next_await)), 0ms)), TimeoutError);
  EXPECT_TRUE(cancelled_at_next_await);
}

TEST(Run, CancelsLeftoversWhenTheMainTaskEndsAndDrainsThem) {
  auto leftover = std::make_shared<Outcome>();
  run([](std::shared_ptr<Outcome> o) -> Task<void> {
    auto long_task = [](std::shared_ptr<Outcome> out) -> Task<int> {
      co_return co_await observe_cancellation(out.get());
    };
    std::vector<Task<int>> tasks;
    tasks.push_back(long_task(o));
    tasks.push_back(fail_after(1ms, "first"));
    try {
      co_await gather(std::move(tasks));
    } catch (const ValueError&) {
    }
  }(leftover));
  // `run` returned only after the leftover ended, and it ended through cancellation, not after
  // its sleep.
  EXPECT_TRUE(leftover->cancelled);
  EXPECT_FALSE(leftover->caught_as_exception);
}

TEST(AsyncLock, DestroyingTheLockFailsItsWaitersSafely) {
  std::string waiter_error;
  run([](std::string* error) -> Task<void> {
    auto lock = std::make_unique<AsyncLock>();
    co_await lock->lock();
    auto waiter = [](AsyncLock* l, std::string* e) -> Task<void> {
      try {
        co_await l->lock();
      } catch (const RuntimeError& failure) {
        *e = failure.what();
      }
    };
    auto destroyer = [](std::unique_ptr<AsyncLock>* l) -> Task<void> {
      co_await sleep(1ms);
      l->reset();
    };
    std::vector<Task<void>> both;
    both.push_back(waiter(lock.get(), error));
    both.push_back(destroyer(&lock));
    co_await gather(std::move(both));
  }(&waiter_error));
  EXPECT_EQ(waiter_error, "the lock was destroyed while a task was waiting for it");
}

TEST(AsyncLock, AGuardMayOutliveItsLockAndUnlockingAFreeLockIsAnError) {
  run([]() -> Task<void> {
    AsyncLock::Guard guard;
    {
      AsyncLock lock;
      guard = co_await lock.scoped();
      EXPECT_TRUE(lock.locked());
      guard.release();
      EXPECT_FALSE(lock.locked());
      EXPECT_THROW(lock.unlock(), RuntimeError);
      guard = co_await lock.scoped();
    }
    guard.release();  // the lock is gone: nothing to do
  }());
}

TEST(KeepAlive, HoldsTheOwnerUntilTheTaskEnds) {
  auto owner = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owner;
  bool alive_at_end = false;
  run([](std::shared_ptr<int> o, std::weak_ptr<int> w, bool* flag) -> Task<void> {
    auto body = [](std::weak_ptr<int> seen, bool* f) -> Task<int> {
      co_await sleep(1ms);
      *f = !seen.expired();
      co_return 0;
    };
    auto task = keep_alive(std::move(o), body(w, flag));
    co_await std::move(task);
  }(std::move(owner), watch, &alive_at_end));
  EXPECT_TRUE(alive_at_end);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace zorv_host
