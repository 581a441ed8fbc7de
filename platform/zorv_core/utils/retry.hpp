#pragma once
// Retrying an asynchronous operation with exponential back-off.

#include <chrono>
#include <concepts>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "zorv_host/errors.hpp"
#include "zorv_host/event_loop.hpp"

namespace zorv_core::utils {

// Decides whether a failure is of a kind to retry.
using ExceptionMatcher = std::function<bool(const std::exception_ptr&)>;

struct RetryConfig {
  // A matcher for the error kind `E` and every kind derived from it.
  template <class E>
  static ExceptionMatcher on() {
    return [](const std::exception_ptr& error) {
      try {
        std::rethrow_exception(error);
      } catch (const E&) {
        return true;
      } catch (...) {
        return false;
      }
    };
  }

  // Attempts after the first one; the operation runs at most `max_retries + 1` times.
  int max_retries = 3;
  // The wait before retry n (counted from 0) is base_delay * 2^n, never more than max_delay.
  std::chrono::duration<double> base_delay{1.0};
  std::chrono::duration<double> max_delay{10.0};
  // When set, each wait is multiplied by a random factor in [0.5, 1.5), still capped at max_delay.
  bool jitter = true;
  // The kinds of failure that start another attempt. Cancellation is never retried.
  std::vector<ExceptionMatcher> retry_on_exceptions = {on<zorv_host::Exception>()};

  // ValueError when a count or a delay is negative.
  void validate() const;
  // Whether `error` is retried under this policy (attempts left aside).
  bool should_retry(const std::exception_ptr& error) const;
};

// The wait before retry `attempt` (counted from 0) under `config`.
zorv_host::Duration backoff_delay(const RetryConfig& config, int attempt);

template <class T>
struct is_task : std::false_type {};
template <class T>
struct is_task<zorv_host::Task<T>> : std::true_type {};

// Awaits `func(args...)` and returns its result. When it fails with a kind that `retry_config`
// lists, waits `backoff_delay` and calls `func(args...)` afresh (a new task each time), at most
// `max_retries` more times. Any other failure, and the failure of the last attempt, reaches the
// caller unchanged; CancelledError always passes straight through, also during a wait. `func` and
// `args` are kept for the whole retry, and `func` gets the kept `args` as lvalues on every attempt.
template <class F, class... Args>
requires std::invocable<F&, Args&...> &&
    is_task<std::invoke_result_t<F&, Args&...>>::value std::invoke_result_t<F&, Args&...>
    retry(F func, RetryConfig retry_config, Args... args) {
  retry_config.validate();
  for (int attempt = 0;; ++attempt) {
    std::exception_ptr error;
    try {
      co_return co_await std::invoke(func, args...);
    } catch (...) {
      error = std::current_exception();
    }
    if (attempt >= retry_config.max_retries || !retry_config.should_retry(error)) {
      std::rethrow_exception(error);
    }
    co_await zorv_host::sleep(backoff_delay(retry_config, attempt));
  }
}

}  // namespace zorv_core::utils
