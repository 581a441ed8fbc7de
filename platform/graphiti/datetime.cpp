/*
 * Validates a wall-clock time and its optional UTC offset, then writes the pair as ISO 8601 text.
 * clock_text formats both the time of day and the magnitude of the offset, and the caller adds the
 * offset's sign.
 */
#include "graphiti/datetime.hpp"

#include <fmt/format.h>

#include "zorv_host/errors.hpp"

namespace graphiti {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::hh_mm_ss;

// "HH:MM:SS" and ".ffffff" when the microseconds are not zero; `always_seconds` false drops a zero
// ":SS" when there are no microseconds either (the offset form).
std::string clock_text(DateTime::Micros since_midnight, bool always_seconds) {
  // hh_mm_ss splits a duration shorter than a day. The time of day is below 24 hours because of
  // the floor, and the offset is below 24 hours because of the constructor check.
  const hh_mm_ss<DateTime::Micros> t(since_midnight);
  std::string text = fmt::format("{:02}:{:02}", t.hours().count(), t.minutes().count());
  const auto micros = t.subseconds().count();
  // An offset of 5h+7s gives "05:00:07", but 5h alone gives "05:00".
  if (always_seconds || t.seconds().count() != 0 || micros != 0) text += fmt::format(":{:02}", t.seconds().count());
  // Microseconds are zero-padded to six digits: 120 becomes ".000120".
  if (micros != 0) text += fmt::format(".{:06}", micros);
  return text;
}

}  // namespace

DateTime::DateTime(std::chrono::local_time<Micros> wall, std::optional<Micros> utc_offset)
    : wall_(wall), utc_offset_(utc_offset) {
  // floor rounds toward the earlier day, so a negative count before 1970 still lands on the right
  // calendar day.
  const int year = static_cast<int>(std::chrono::year_month_day(floor<days>(wall_)).year());
  if (year < 1 || year > 9999) throw zorv_host::ValueError(fmt::format("year {} is out of range", year));
  // Both bounds are exclusive: exactly ±24 hours is refused.
  if (utc_offset_ && (*utc_offset_ <= -std::chrono::hours(24) || *utc_offset_ >= std::chrono::hours(24))) {
    throw zorv_host::ValueError("offset must be strictly between -24 and 24 hours");
  }
}

DateTime DateTime::from_utc(std::chrono::sys_time<Micros> time) {
  // The UTC instant's count is reused as the wall time with offset zero; the constructor's checks
  // still apply.
  return DateTime(std::chrono::local_time<Micros>(time.time_since_epoch()), Micros::zero());
}

std::string DateTime::isoformat() const {
  const auto day = floor<days>(wall_);
  const std::chrono::year_month_day date(day);
  std::string text = fmt::format("{:04}-{:02}-{:02}T", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  // Subtracting the floored day leaves the time since midnight, always in [0, 24h).
  text += clock_text(wall_ - day, true);
  if (utc_offset_) {
    text += *utc_offset_ < Micros::zero() ? '-' : '+';
    // The sign is written first and only the magnitude is formatted: -(5h30m) gives "-05:30".
    text += clock_text(*utc_offset_ < Micros::zero() ? -*utc_offset_ : *utc_offset_, false);
  }
  return text;
}

}  // namespace graphiti
