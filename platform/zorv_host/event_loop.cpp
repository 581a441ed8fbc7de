#include "zorv_host/event_loop.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <unordered_set>

namespace zorv_host {

namespace asio = boost::asio;

namespace {

bool is_abort(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_cancelled;
}

// An Asio abort that escaped some code is the host's cancellation.
std::exception_ptr as_host_error(std::exception_ptr error) {
  if (!error) return error;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (is_abort(e.code())) return std::make_exception_ptr(CancelledError());
  } catch (...) {
  }
  return error;
}

bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CancelledError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Raises CancelledError after clearing the task's cancellation state, so that the task may await
// again (clean-up) and a later cancellation is delivered anew.
Task<void> raise_cancelled() {
  co_await asio::this_coro::reset_cancellation_state();
  throw CancelledError();
}

// Delivers a cancellation that reached the task while it was between operations.
Task<void> raise_if_cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_await raise_cancelled();
}

Task<void> raise_asio_error(boost::system::error_code ec) {
  if (is_abort(ec)) co_await raise_cancelled();
  throw RuntimeError(ec.message());
}

// The child tasks alive on one io_context, so that `run` can cancel the leftovers when its main
// task ends.
class ChildRegistry : public asio::execution_context::service {
 public:
  using key_type = ChildRegistry;
  static inline asio::execution_context::id id;

  explicit ChildRegistry(asio::execution_context& context) : service(context) {}

  void add(asio::cancellation_signal* signal) { signals_.insert(signal); }
  void remove(asio::cancellation_signal* signal) { signals_.erase(signal); }
  void cancel_all() {
    std::vector<asio::cancellation_signal*> pending(signals_.begin(), signals_.end());
    for (auto* signal : pending) {
      if (signals_.contains(signal)) signal->emit(asio::cancellation_type::terminal);
    }
  }

 private:
  void shutdown() override { signals_.clear(); }
  std::unordered_set<asio::cancellation_signal*> signals_;
};

struct Child {
  asio::cancellation_signal signal;
  void cancel() { signal.emit(asio::cancellation_type::terminal); }
};

// Every task the host starts runs through this frame: Asio's own "co_await: Operation canceled"
// exception is turned off, so cancellation reaches the task only as CancelledError.
Task<void> host_task(Task<void> task) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await std::move(task);
}

// Starts `task` as a child task on `executor`; `done` receives its outcome (cancellation as
// CancelledError). The child can be cancelled through the returned handle, and by `run` when the
// main task ends first.
template <class Done>
std::shared_ptr<Child> spawn_child(const asio::any_io_executor& executor, Task<void> task, Done done) {
  auto child = std::make_shared<Child>();
  auto& registry = asio::use_service<ChildRegistry>(asio::query(executor, asio::execution::context));
  registry.add(&child->signal);
  asio::co_spawn(executor, host_task(std::move(task)),
                 asio::bind_cancellation_slot(
                     child->signal.slot(),
                     [child, &registry, done = std::move(done)](std::exception_ptr error) mutable {
                       registry.remove(&child->signal);
                       done(as_host_error(std::move(error)));
                     }));
  return child;
}

using WakeChannel = asio::experimental::channel<void(boost::system::error_code)>;

}  // namespace

namespace detail {

void run_erased(Task<void> task) {
  asio::io_context context;
  auto& registry = asio::use_service<ChildRegistry>(context);
  std::exception_ptr error;
  asio::co_spawn(context, host_task(std::move(task)), [&error, &registry](std::exception_ptr e) {
    error = as_host_error(std::move(e));
    registry.cancel_all();
  });
  context.run();
  if (error) std::rethrow_exception(error);
}

Task<void> gather_erased(std::vector<Task<void>> tasks) {
  co_await raise_if_cancelled();
  if (tasks.empty()) co_return;
  auto executor = co_await asio::this_coro::executor;

  // Shared with every child's completion handler, so it outlives a gatherer that returned early.
  struct State {
    State(const asio::any_io_executor& ex, std::size_t n) : remaining(n), wake(ex, 1) {}
    std::size_t remaining;
    std::exception_ptr first_error;
    bool woken = false;
    WakeChannel wake;
    std::vector<std::shared_ptr<Child>> children;

    void notify() {
      if (woken) return;
      woken = true;
      wake.try_send(boost::system::error_code{});
    }
  };
  auto state = std::make_shared<State>(executor, tasks.size());
  state->children.reserve(tasks.size());
  for (auto& task : tasks) {
    state->children.push_back(spawn_child(executor, std::move(task), [state](std::exception_ptr e) {
      --state->remaining;
      if (e && !state->first_error && !state->woken) {
        state->first_error = std::move(e);
        state->notify();
      } else if (state->remaining == 0) {
        state->notify();
        state->children.clear();  // every child has ended: break the cycle with their handlers
      }
    }));
  }

  boost::system::error_code ec;
  co_await state->wake.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // The gatherer was cancelled: cancel every child still running.
    state->woken = true;
    for (auto& child : state->children) child->cancel();
    co_await raise_asio_error(ec);
  }
  if (state->first_error) std::rethrow_exception(state->first_error);
}

Task<void> wait_for_erased(Task<void> task, Duration timeout) {
  co_await raise_if_cancelled();
  auto executor = co_await asio::this_coro::executor;

  struct State {
    explicit State(const asio::any_io_executor& ex) : wake(ex, 1) {}
    WakeChannel wake;
    bool done = false;
    bool timed_out = false;
    std::exception_ptr error;
    std::shared_ptr<Child> child;
  };
  auto state = std::make_shared<State>(executor);
  state->child = spawn_child(executor, std::move(task), [state](std::exception_ptr e) {
    state->done = true;
    state->error = std::move(e);
    state->wake.try_send(boost::system::error_code{});
  });

  asio::steady_timer timer(executor);
  timer.expires_after(timeout);  // Asio saturates a deadline past the clock's range
  timer.async_wait([state](boost::system::error_code ec) {
    if (ec || state->done) return;
    state->timed_out = true;
    state->child->cancel();
  });

  boost::system::error_code ec;
  co_await state->wake.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
  if (ec) {
    // The waiting task was cancelled: cancel the child and wait for its end before raising.
    co_await asio::this_coro::reset_cancellation_state();
    if (!state->done) {
      state->child->cancel();
      boost::system::error_code ignored;
      co_await state->wake.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
    }
    state->child.reset();
    throw CancelledError();
  }
  state->child.reset();
  if (state->error) {
    if (state->timed_out && is_cancellation(state->error)) throw TimeoutError();
    std::rethrow_exception(state->error);
  }
}

}  // namespace detail

Task<void> sleep(Duration delay) {
  co_await raise_if_cancelled();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_await raise_asio_error(ec);
}

// ---- AsyncLock ----

struct AsyncLock::State {
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
  };

  bool locked = false;
  bool destroyed = false;
  std::deque<std::shared_ptr<Waiter>> waiters;

  // Hands the lock to the longest waiter, or frees it.
  void release() {
    if (waiters.empty()) {
      locked = false;
      return;
    }
    auto next = std::move(waiters.front());
    waiters.pop_front();
    next->granted = true;  // the lock stays held, now by `next`
    next->timer.cancel();
  }
};

AsyncLock::AsyncLock() : state_(std::make_shared<State>()) {}

AsyncLock::~AsyncLock() {
  state_->destroyed = true;
  for (auto& waiter : state_->waiters) waiter->timer.cancel();
}

bool AsyncLock::locked() const noexcept { return state_->locked; }

Task<void> AsyncLock::lock() {
  std::shared_ptr<State> state = state_;  // the lock may be destroyed while we wait
  co_await raise_if_cancelled();
  if (!state->locked) {
    state->locked = true;
    co_return;
  }
  auto waiter = std::make_shared<State::Waiter>(co_await asio::this_coro::executor);
  state->waiters.push_back(waiter);
  boost::system::error_code ec;
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  bool cancelled = cancellation.cancelled() != asio::cancellation_type::none;
  if (waiter->granted) {
    if (!cancelled) co_return;
    // Handed over, but cancelled before this task could resume: pass the lock on.
    state->release();
    co_await raise_cancelled();
  }
  std::erase(state->waiters, waiter);
  if (cancelled) co_await raise_cancelled();
  throw RuntimeError("the lock was destroyed while a task was waiting for it");
}

void AsyncLock::unlock() {
  if (!state_->locked) throw RuntimeError("Lock is not acquired.");
  state_->release();
}

void AsyncLock::Guard::release() noexcept {
  if (auto state = std::move(state_); state && !state->destroyed && state->locked) state->release();
}

Task<AsyncLock::Guard> AsyncLock::scoped() {
  co_await lock();
  co_return Guard(state_);
}

}  // namespace zorv_host
