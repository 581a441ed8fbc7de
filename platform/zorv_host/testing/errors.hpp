#pragma once
// Test helpers for reading the error a task raises.

#include <string>
#include <utility>

#include "zorv_host/errors.hpp"
#include "zorv_host/event_loop.hpp"

namespace zorv_host::testing {

// Runs `task` and returns the message of the E it raises, or "<no error>". With a `linger`, the
// main task stays that long after the task ended, so that calls it left running (a failed
// gather's leftovers) can end on their own: `run` cancels them when the main task ends.
template <class E, class T>
std::string message_of(Task<T> task, Duration linger = {}) {
  std::string message = "<no error>";
  run([](Task<T> call, std::string* out, Duration wait) -> Task<void> {
    try {
      co_await std::move(call);
    } catch (const E& e) {
      *out = e.what();
    }
    if (wait > Duration::zero()) co_await sleep(wait);
  }(std::move(task), &message, linger));
  return message;
}

// Calls `make` and returns the host error it raises as "Kind: message", or "no error".
template <class F>
std::string error_of(F&& make) {
  try {
    std::forward<F>(make)();
  } catch (const BaseException& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
  return "no error";
}

}  // namespace zorv_host::testing
