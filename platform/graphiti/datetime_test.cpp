/*
 * Checks the ISO text against the host's format for naive and aware times, covering fractional
 * parts, offsets with seconds and microseconds, and edge years. Also checks that from_utc yields
 * an aware UTC time and that out-of-range years and offsets are refused with the expected message.
 */
#include "graphiti/datetime.hpp"

#include <gtest/gtest.h>

#include "zorv_host/errors.hpp"

namespace graphiti {
namespace {

using namespace std::chrono;
using Micros = DateTime::Micros;

// Builds a wall time from calendar fields plus a time of day, with microseconds defaulting to
// zero.
local_time<Micros> wall(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return local_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + Micros(us);
}

TEST(DateTimeTest, IsoformatWritesWhatTheHostWrites) {
  // Each expected text is what the host prints for the same date-time.
  const std::pair<DateTime, std::string> cases[] = {
      {DateTime(wall(2024, 1, 2, 3, 4, 5), Micros::zero()), "2024-01-02T03:04:05+00:00"},
      {DateTime(wall(2024, 1, 2, 3, 4, 5, 120), -(hours(5) + minutes(30))), "2024-01-02T03:04:05.000120-05:30"},
      {DateTime(wall(5, 1, 2, 3, 4, 5)), "0005-01-02T03:04:05"},
      {DateTime(wall(1, 1, 1, 0, 0, 0)), "0001-01-01T00:00:00"},
      {DateTime(wall(1969, 12, 31, 23, 59, 59, 1)), "1969-12-31T23:59:59.000001"},
      {DateTime(wall(2024, 1, 2, 3, 4, 5), hours(5) + seconds(7)), "2024-01-02T03:04:05+05:00:07"},
      {DateTime(wall(2024, 1, 2, 3, 4, 5), hours(5) + Micros(7)), "2024-01-02T03:04:05+05:00:00.000007"},
      {DateTime(wall(2024, 1, 2, 3, 4, 5), -(hours(5) + seconds(7) + Micros(3))), "2024-01-02T03:04:05-05:00:07.000003"},
      {DateTime(wall(2024, 2, 29, 0, 0, 0, 500000), -minutes(1)), "2024-02-29T00:00:00.500000-00:01"},
      {DateTime(wall(9999, 12, 31, 23, 59, 59, 999999), hours(23) + minutes(59)), "9999-12-31T23:59:59.999999+23:59"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(time.isoformat(), text);
}

TEST(DateTimeTest, FromUtcIsAwareWithOffsetZero) {
  const DateTime time = DateTime::from_utc(sys_days(year(2023) / 7 / 14) + hours(9) + Micros(250));
  EXPECT_EQ(time.isoformat(), "2023-07-14T09:00:00.000250+00:00");
  EXPECT_EQ(time.utc_offset(), Micros::zero());
  // Equality compares the offset too, so the same wall time without an offset is a different
  // value.
  EXPECT_NE(time, DateTime(time.wall()));  // the naive twin differs
}

TEST(DateTimeTest, RefusesTimesTheHostCannotHold) {
  EXPECT_THROW(DateTime(wall(10000, 1, 1, 0, 0, 0)), zorv_host::ValueError);
  // Year 0 is below the lower bound of 1.
  EXPECT_THROW(DateTime(wall(0, 12, 31, 0, 0, 0)), zorv_host::ValueError);
  EXPECT_THROW(DateTime(wall(2024, 1, 1, 0, 0, 0), hours(24)), zorv_host::ValueError);
  EXPECT_THROW(DateTime(wall(2024, 1, 1, 0, 0, 0), -hours(24)), zorv_host::ValueError);
  // One microsecond under 24 hours is accepted, showing that the bound is exclusive.
  EXPECT_NO_THROW(DateTime(wall(2024, 1, 1, 0, 0, 0), hours(24) - Micros(1)));
  // Checks the exact message text; the check above already ensures the constructor throws.
  try {
    DateTime(wall(10000, 1, 1, 0, 0, 0));
  } catch (const zorv_host::ValueError& e) {
    EXPECT_STREQ(e.what(), "year 10000 is out of range");
  }
}

}  // namespace
}  // namespace graphiti
