#include "zorv_core/utils/retry.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

namespace zorv_core::utils {

void RetryConfig::validate() const {
  if (max_retries < 0) throw zorv_host::ValueError("max_retries must not be negative");
  if (!(base_delay.count() >= 0) || !(max_delay.count() >= 0)) {
    throw zorv_host::ValueError("base_delay and max_delay must not be negative");
  }
}

bool RetryConfig::should_retry(const std::exception_ptr& error) const {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const zorv_host::CancelledError&) {
    return false;
  } catch (...) {
  }
  return std::any_of(retry_on_exceptions.begin(), retry_on_exceptions.end(),
                     [&](const ExceptionMatcher& matches) { return matches && matches(error); });
}

namespace {
// Longest wait the clock type can hold comfortably (about 31 years); bounds an unlimited max_delay.
constexpr double kLongestWaitSeconds = 1e9;
}  // namespace

zorv_host::Duration backoff_delay(const RetryConfig& config, int attempt) {
  // Negative or NaN delays count as zero; huge ones are bounded so the cast below stays defined.
  auto sane = [](double seconds) { return seconds >= 0 ? std::min(seconds, kLongestWaitSeconds) : 0.0; };
  const double cap = sane(config.max_delay.count());
  double seconds = std::min(cap, sane(config.base_delay.count() * std::exp2(std::max(0, attempt))));
  if (config.jitter) {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    seconds = std::min(cap, seconds * std::uniform_real_distribution<double>(0.5, 1.5)(engine));
  }
  return std::chrono::duration_cast<zorv_host::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace zorv_core::utils
