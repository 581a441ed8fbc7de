/*
 * Tests the retry coroutine and backoff_delay on the host event loop. Each retry test drives a
 * Flaky operation through retry under a quick policy of millisecond waits with no jitter. It then
 * checks both the outcome and how many calls were made. The back-off tests call backoff_delay
 * directly to check the doubling, the cap and the jitter range.
 */
#include "zorv_core/utils/retry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zorv_core::utils {
namespace {

using namespace std::chrono_literals;
using zorv_host::Task;

// An operation that fails with `Error("attempt N")` on its first `failures` calls, then returns the
// call count.
template <class Error>
struct Flaky {
  int failures;
  int calls = 0;
  // Counts the call before it may throw, so calls equals the attempts retry made, even when the
  // last one failed. Tests pass the object through std::ref because retry keeps its own copy of
  // func; a plain copy would leave this object's count at 0.
  Task<int> operator()() {
    ++calls;
    if (calls <= failures) throw Error("attempt " + std::to_string(calls));
    co_return calls;
  }
};

// Waits of 1ms then 2ms without jitter keep the tests fast and their timing fixed. The given
// matcher list replaces the default one entirely, so an empty list retries nothing.
RetryConfig quick(int max_retries, std::vector<ExceptionMatcher> on) {
  return RetryConfig{.max_retries = max_retries,
                     .base_delay = 1ms,
                     .max_delay = 2ms,
                     .jitter = false,
                     .retry_on_exceptions = std::move(on)};
}

// With failures 2 and max_retries 2, attempts 0 and 1 throw and are retried, and attempt 2 returns
// calls, which is 3.
TEST(RetryTest, RetriesListedKindsAndSubclassesUntilSuccess) {
  Flaky<zorv_host::RuntimeError> direct{.failures = 2};
  EXPECT_EQ(zorv_host::run(retry(std::ref(direct), quick(2, {RetryConfig::on<zorv_host::RuntimeError>()}))),
            3);
  EXPECT_EQ(direct.calls, 3);

  // NotImplementedError derives from RuntimeError; the second matcher of the list matches.
  Flaky<zorv_host::NotImplementedError> derived{.failures = 1};
  auto config =
      quick(3, {RetryConfig::on<zorv_host::KeyError>(), RetryConfig::on<zorv_host::RuntimeError>()});
  EXPECT_EQ(zorv_host::run(retry(std::ref(derived), config)), 2);
}

TEST(RetryTest, OtherKindsFailAtOnce) {
  Flaky<zorv_host::ValueError> flaky{.failures = 5};
  EXPECT_THROW(zorv_host::run(retry(std::ref(flaky), quick(3, {RetryConfig::on<zorv_host::RuntimeError>()}))),
               zorv_host::ValueError);
  EXPECT_EQ(flaky.calls, 1);
}

// Ten failures against max_retries 2: after the third call, attempt reaches max_retries, so that
// call's own exception, with message "attempt 3", reaches the caller.
TEST(RetryTest, GivesUpWithTheLastErrorUnchanged) {
  Flaky<zorv_host::TimeoutError> flaky{.failures = 10};
  try {
    zorv_host::run(retry(std::ref(flaky), quick(2, {RetryConfig::on<zorv_host::Exception>()})));
    FAIL() << "expected TimeoutError";
  } catch (const zorv_host::TimeoutError& error) {
    EXPECT_EQ(error.message(), "attempt 3");
  }
  EXPECT_EQ(flaky.calls, 3);

  Flaky<zorv_host::TimeoutError> once{.failures = 10};
  EXPECT_THROW(zorv_host::run(retry(std::ref(once), quick(0, {RetryConfig::on<zorv_host::Exception>()}))),
               zorv_host::TimeoutError);
  EXPECT_EQ(once.calls, 1);
}

// The BaseException matcher would accept this error, but should_retry rejects CancelledError
// before it consults any matcher.
TEST(RetryTest, CancellationIsNeverRetried) {
  Flaky<zorv_host::CancelledError> flaky{.failures = 5};
  EXPECT_THROW(
      zorv_host::run(retry(std::ref(flaky), quick(3, {RetryConfig::on<zorv_host::BaseException>()}))),
      zorv_host::CancelledError);
  EXPECT_EQ(flaky.calls, 1);
}

// The lambda is passed by value since its only state, seen, is captured by reference. payload and
// 7 are copied into retry, and both attempts record "body:7".
TEST(RetryTest, PassesKeptArgumentsToEveryAttempt) {
  std::vector<std::string> seen;
  auto call = [&seen](const std::string& payload, int number) -> Task<std::string> {
    seen.push_back(payload + ":" + std::to_string(number));
    if (seen.size() < 2) throw zorv_host::RuntimeError("again");
    co_return payload;
  };
  std::string payload = "body";
  EXPECT_EQ(zorv_host::run(retry(call, quick(1, {RetryConfig::on<zorv_host::RuntimeError>()}), payload, 7)),
            "body");
  EXPECT_EQ(seen, (std::vector<std::string>{"body:7", "body:7"}));
}

TEST(RetryTest, DefaultPolicyRetriesHostExceptionsOnly) {
  RetryConfig defaults;
  EXPECT_TRUE(defaults.should_retry(std::make_exception_ptr(zorv_host::KeyError("k"))));
  EXPECT_FALSE(defaults.should_retry(std::make_exception_ptr(zorv_host::CancelledError())));
  EXPECT_FALSE(defaults.should_retry(std::make_exception_ptr(std::runtime_error("outside"))));
}

// validate runs inside retry before the first attempt, so both bad configs surface as ValueError
// from run, and flaky is never called.
TEST(RetryTest, RejectsNegativeSettings) {
  Flaky<zorv_host::RuntimeError> flaky{.failures = 0};
  auto config = quick(-1, {});
  EXPECT_THROW(zorv_host::run(retry(std::ref(flaky), config)), zorv_host::ValueError);
  config = quick(1, {});
  config.base_delay = -1s;
  EXPECT_THROW(zorv_host::run(retry(std::ref(flaky), config)), zorv_host::ValueError);
  EXPECT_EQ(flaky.calls, 0);
}

// Attempt 3 would be 8s and attempt 1000 would be 2^1000 seconds, which sane bounds to 1e9 before
// the 4s cap applies, so both give 4s. With 250ms at attempt 2 the wait is 250ms * 4 = 1s.
TEST(BackoffDelayTest, DoublesFromBaseAndIsCapped) {
  RetryConfig config{.max_retries = 2, .base_delay = 1s, .max_delay = 4s, .jitter = false};
  const std::pair<int, zorv_host::Duration> cases[] = {{0, 1s}, {1, 2s}, {2, 4s}, {3, 4s}, {1000, 4s}};
  for (const auto& [attempt, expected] : cases) {
    EXPECT_EQ(backoff_delay(config, attempt), expected) << "attempt " << attempt;
  }
  config.base_delay = 250ms;
  EXPECT_EQ(backoff_delay(config, 2), 1s);
  // An infinite max_delay is bounded to 1e9 seconds, so the result stays representable and still
  // exceeds a year.
  config.max_delay = std::chrono::duration<double>(std::numeric_limits<double>::infinity());
  EXPECT_GT(backoff_delay(config, 1000), std::chrono::hours(24 * 365));
}

// Attempt 0 spans [500ms, 1500ms). Attempt 1 spans [1s, 3s) before the 3s cap, hence the inclusive
// upper check.
TEST(BackoffDelayTest, JitterStaysWithinFactorAndCap) {
  RetryConfig config{.base_delay = 1s, .max_delay = 3s, .jitter = true};
  bool varied = false;
  for (int i = 0; i < 200; ++i) {
    const auto first = backoff_delay(config, 0);  // 1s * [0.5, 1.5)
    EXPECT_GE(first, 500ms);
    EXPECT_LT(first, 1500ms);
    varied = varied || first != backoff_delay(config, 0);
    const auto capped = backoff_delay(config, 1);  // 2s * [0.5, 1.5), capped at 3s
    EXPECT_GE(capped, 1s);
    EXPECT_LE(capped, 3s);
  }
  EXPECT_TRUE(varied);
}

}  // namespace
}  // namespace zorv_core::utils
