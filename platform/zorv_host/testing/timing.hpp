#pragma once
// Time figures for tests whose verdict must not depend on the speed of the machine.

#include <chrono>

namespace zorv_host::testing {

// A bound a test never reaches: the delay of a server or a task that the test expects another
// bound (a deadline, a time-out, a cancellation) to cut short, or a limit on work the test
// expects to finish. Minutes away, it stays out of reach however slow or busy the machine is;
// nothing waits for it, since a server or a task waiting this long wakes as soon as the test ends
// it (`sleep_unless_stopped`, `pause`, cancellation).
inline constexpr std::chrono::minutes kOutOfReach{10};

// A time limit turned off, for settings that read their longest value as no limit at all (the SQLite
// store's `max_duration`): for a case about another bound, which no machine, however slow or loaded,
// may find the time limit reached before.
inline constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::milliseconds::max();

// The same bound in whole seconds, for settings given as numbers of seconds.
inline constexpr int kOutOfReachSeconds = static_cast<int>(kOutOfReach / std::chrono::seconds(1));

}  // namespace zorv_host::testing
