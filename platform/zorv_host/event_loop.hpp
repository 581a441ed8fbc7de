#pragma once
// The event loop: tasks, running a task to completion, concurrent gather, a deadline on a task,
// sleeping, and one asynchronous lock. Everything runs on one single-threaded io_context; the
// library starts no threads.
//
// Cancellation follows the host's rules: it is delivered as CancelledError (never as an Asio
// error) at the operation the task is suspended in, or at the next host operation it awaits when
// it was between operations; a task that caught it may go on awaiting (clean-up) normally.
//
// Child tasks (those of `gather` and `wait_for`) may outlive the call that started them (the
// leftovers of a failed gather). They must own what they use: pass shared pointers into the
// coroutine, not `this` of an object the caller may drop.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "zorv_host/errors.hpp"

namespace zorv_host {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Duration = std::chrono::steady_clock::duration;

namespace detail {

void run_erased(Task<void> task);
Task<void> gather_erased(std::vector<Task<void>> tasks);
Task<void> wait_for_erased(Task<void> task, Duration timeout);

// Awaits `task` and stores its result in `*slot`; `owner` keeps the slot alive while the task runs,
// even after the awaiting side has gone (a gather that already failed).
template <class T, class Owner>
Task<void> store_result(Task<T> task, std::shared_ptr<Owner> owner, std::optional<T>* slot) {
  slot->emplace(co_await std::move(task));
  (void)owner;
}

}  // namespace detail

// Awaits `task` while holding `owner`, so that the object whose coroutine `task` runs stays alive
// until the task ends, even when the caller that started it has gone (a failed gather's leftovers).
template <class T, class Owner>
Task<T> keep_alive(std::shared_ptr<Owner> owner, Task<T> task) {
  (void)owner;
  co_return co_await std::move(task);
}

// Runs `task` to completion on a fresh single-threaded io_context and returns its result or
// rethrows its error. When it ends, the child tasks still running are cancelled, and `run` returns
// once they have ended.
template <class T>
T run(Task<T> task) {
  auto slot = std::make_shared<std::optional<T>>();
  detail::run_erased(detail::store_result(std::move(task), slot, slot.get()));
  return std::move(**slot);
}
inline void run(Task<void> task) { detail::run_erased(std::move(task)); }

// Runs `tasks` concurrently as child tasks and returns their results in input order, whatever the
// order of completion. The first failure is raised as soon as it occurs; the other tasks keep
// running to their end and their results and failures are dropped. Cancelling the gatherer cancels
// the tasks still running.
inline Task<void> gather(std::vector<Task<void>> tasks) { return detail::gather_erased(std::move(tasks)); }

template <class T>
requires(!std::is_void_v<T>) Task<std::vector<T>> gather(std::vector<Task<T>> tasks) {
  auto slots = std::make_shared<std::vector<std::optional<T>>>(tasks.size());
  std::vector<Task<void>> erased;
  erased.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    erased.push_back(detail::store_result(std::move(tasks[i]), slots, &(*slots)[i]));
  }
  co_await detail::gather_erased(std::move(erased));
  std::vector<T> results;
  results.reserve(slots->size());
  for (auto& slot : *slots) results.push_back(std::move(*slot));
  co_return results;
}

// The two-task form: both results as a tuple.
template <class A, class B>
requires(!std::is_void_v<A> && !std::is_void_v<B>) Task<std::tuple<A, B>> gather(Task<A> a, Task<B> b) {
  auto slots = std::make_shared<std::pair<std::optional<A>, std::optional<B>>>();
  std::vector<Task<void>> erased;
  erased.push_back(detail::store_result(std::move(a), slots, &slots->first));
  erased.push_back(detail::store_result(std::move(b), slots, &slots->second));
  co_await detail::gather_erased(std::move(erased));
  co_return std::tuple<A, B>(std::move(*slots->first), std::move(*slots->second));
}

// Suspends the current task for `delay` (zero yields to the loop once). Raises CancelledError when
// the task is cancelled, or was cancelled since it last awaited a host operation.
Task<void> sleep(Duration delay);

// Awaits `task` with a deadline. The task runs as a child task; when `timeout` passes before it
// ends, it is cancelled and awaited to its end. Its result is returned whenever it completed (even
// when the deadline passed in the same turn), TimeoutError is raised only when it ended through
// that cancellation, and its own failure is raised unchanged. Cancelling the waiting task cancels
// the child, waits for its end and raises CancelledError.
inline Task<void> wait_for(Task<void> task, Duration timeout) {
  return detail::wait_for_erased(std::move(task), timeout);
}

template <class T>
requires(!std::is_void_v<T>) Task<T> wait_for(Task<T> task, Duration timeout) {
  auto slot = std::make_shared<std::optional<T>>();
  co_await detail::wait_for_erased(detail::store_result(std::move(task), slot, slot.get()), timeout);
  co_return std::move(**slot);
}

// One asynchronous lock: tasks that find it held wait in arrival order.
// REQUIRES: used from the thread of one event loop only. A guard may outlive its lock (releasing
// it then does nothing); waiters still queued when the lock is destroyed fail with RuntimeError.
class AsyncLock {
  struct State;

 public:
  // Releases the lock when it goes out of scope, unless released earlier.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() noexcept;

   private:
    friend class AsyncLock;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncLock();
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;
  ~AsyncLock();

  // Waits until the lock is free and takes it. Raises CancelledError when the task is cancelled
  // while waiting; the lock is then not taken, and when it had just been handed to this task it
  // passes on to the next waiter.
  Task<void> lock();
  // Releases the lock, handing it to the longest waiter if any. RuntimeError when not locked.
  void unlock();
  bool locked() const noexcept;
  // `lock()`, returning a guard that unlocks when it goes out of scope.
  Task<Guard> scoped();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zorv_host
