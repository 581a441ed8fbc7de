#include "zorv_host/event_loop.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorv_host {

namespace asio = boost::asio;

namespace {

// An aborted operation or a cancelled channel is the host's cancellation; other Asio errors are
// runtime errors.
[[noreturn]] void raise_asio_error(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_cancelled) {
    throw CancelledError();
  }
  throw RuntimeError(ec.message());
}

}  // namespace

namespace detail {

void run_erased(Task<void> task) {
  asio::io_context context;
  std::exception_ptr error;
  asio::co_spawn(context, std::move(task), [&error](std::exception_ptr e) { error = std::move(e); });
  context.run();
  if (error) std::rethrow_exception(error);
}

Task<void> gather_erased(std::vector<Task<void>> tasks) {
  if (tasks.empty()) co_return;
  auto executor = co_await asio::this_coro::executor;

  // Shared with every task's completion handler, so it outlives a gatherer that returned early.
  struct State {
    explicit State(asio::any_io_executor ex, std::size_t n) : remaining(n), wake(ex, 1), signals(n) {}
    std::size_t remaining;
    std::exception_ptr first_error;
    bool woken = false;
    asio::experimental::channel<void(boost::system::error_code)> wake;
    std::vector<asio::cancellation_signal> signals;

    void notify() {
      if (woken) return;
      woken = true;
      wake.try_send(boost::system::error_code{});
    }
  };
  auto state = std::make_shared<State>(executor, tasks.size());

  for (std::size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(executor, std::move(tasks[i]),
                   asio::bind_cancellation_slot(state->signals[i].slot(), [state](std::exception_ptr e) {
                     --state->remaining;
                     if (e && !state->first_error && !state->woken) {
                       state->first_error = std::move(e);
                       state->notify();
                     } else if (state->remaining == 0) {
                       state->notify();
                     }
                   }));
  }

  boost::system::error_code ec;
  co_await state->wake.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // The gatherer was cancelled: cancel everything still running.
    state->woken = true;
    for (auto& signal : state->signals) signal.emit(asio::cancellation_type::terminal);
    raise_asio_error(ec);
  }
  if (state->first_error) std::rethrow_exception(state->first_error);
}

Task<void> wait_for_erased(Task<void> task, Duration timeout) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, timeout);
  auto [order, task_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(task), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (order[0] == 0) {
    if (task_error) std::rethrow_exception(task_error);
    co_return;
  }
  throw TimeoutError();
}

}  // namespace detail

Task<void> sleep(Duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) raise_asio_error(ec);
}

// ---- AsyncLock ----

struct AsyncLock::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool granted = false;
};

AsyncLock::~AsyncLock() {
  for (auto& waiter : waiters_) waiter->timer.cancel();
}

Task<void> AsyncLock::lock() {
  if (!locked_) {
    locked_ = true;
    co_return;
  }
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiters_.push_back(waiter);
  boost::system::error_code ec;
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (waiter->granted) co_return;  // unlock() handed the lock over to us
  std::erase(waiters_, waiter);
  raise_asio_error(ec ? ec : asio::error::operation_aborted);
}

void AsyncLock::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;  // the lock stays held, now by `next`
  next->timer.cancel();
}

Task<AsyncLock::Guard> AsyncLock::scoped() {
  co_await lock();
  co_return Guard(this);
}

}  // namespace zorv_host
