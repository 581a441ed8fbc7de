#pragma once
// A point in time as the graph records it: a wall-clock time to the microsecond and, for an aware
// time, its offset from UTC. `isoformat` writes it the way the host's date-times write themselves.

#include <chrono>
#include <optional>
#include <string>

namespace graphiti {

class DateTime {
 public:
  using Micros = std::chrono::microseconds;

  // A naive time when `utc_offset` is none. ValueError when the wall time's year lies outside
  // 1..9999 or the offset is not strictly between -24 and 24 hours.
  explicit DateTime(std::chrono::local_time<Micros> wall, std::optional<Micros> utc_offset = std::nullopt);

  // The UTC time `time`, aware, with offset zero.
  static DateTime from_utc(std::chrono::sys_time<Micros> time);

  std::chrono::local_time<Micros> wall() const noexcept { return wall_; }
  const std::optional<Micros>& utc_offset() const noexcept { return utc_offset_; }

  // "YYYY-MM-DDTHH:MM:SS", then ".ffffff" when the microseconds are not zero, then for an aware time
  // the offset "+HH:MM" ("+00:00" for UTC), extended by ":SS" and ".ffffff" when those parts of the
  // offset are not zero.
  std::string isoformat() const;

  // The same wall time and the same offset (or both naive).
  friend bool operator==(const DateTime&, const DateTime&) = default;

 private:
  std::chrono::local_time<Micros> wall_;
  std::optional<Micros> utc_offset_;
};

}  // namespace graphiti
