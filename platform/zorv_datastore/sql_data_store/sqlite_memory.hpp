#pragma once
// How the store holds a query to its memory budget.
//
// The library puts a thin counting layer over SQLite's allocator when it is loaded (before SQLite
// starts; it forwards every call to the allocator SQLite had). While a query's step runs, the
// allocations and frees SQLite makes on that thread are charged to the query, and an allocation
// that would take the query past its budget fails, so the step ends with SQLITE_NOMEM. Other
// threads' queries, whatever their budgets, are charged to themselves.
//
// When the layer is not in place (the process started SQLite, or gave it an allocator of its own,
// before the library was loaded), the store falls back to SQLite's hard heap limit, a setting of
// the whole process: during a step it is the memory in use plus what is left of the query's budget,
// and while several threads' queries step at once, the highest of theirs.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <set>

#include "zorv_datastore/sql_data_store/sqlite_temp_files.hpp"

namespace zorv_datastore::sql_data_store::detail {

// One query's memory: what the allocations charged to it hold, net of the frees.
struct QueryMemory {
  std::int64_t limit = 0;
  std::int64_t used = 0;
  // Allocations charged (how the store tells that the counting layer is in place).
  std::int64_t allocations = 0;
  // The query's time limit. Once it has passed, the query's allocations fail: SQLite looks at the
  // clock only at jumps of its program, and a row of its own functions over long values (upper,
  // hex, printf...) allocates for each result. The clock is read for an allocation of
  // kClockedBytes or more, and once per kAllocationsPerClock others.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool out_of_time = false;
  std::uint32_t since_clock = 0;
};
inline constexpr int kClockedBytes = 64 << 10;
inline constexpr std::uint32_t kAllocationsPerClock = 64;

// Makes `memory` (nullptr for none) the account SQLite's allocations on this thread are charged to,
// and returns the one before it.
QueryMemory* exchange_query_memory(QueryMemory* memory) noexcept;

// Whether SQLite allocates through the counting layer (queries are then charged one by one).
bool counts_each_query();

// Charges no query on this thread while it lives: the loop's other handlers, run in a turn given
// from inside a step, are not the query's.
class QueryMemoryPause {
 public:
  QueryMemoryPause() noexcept : paused_(exchange_query_memory(nullptr)) {}
  ~QueryMemoryPause() { exchange_query_memory(paused_); }
  QueryMemoryPause(const QueryMemoryPause&) = delete;
  QueryMemoryPause& operator=(const QueryMemoryPause&) = delete;

 private:
  QueryMemory* paused_;
};

// The fallback: registers a step's ceiling on SQLite's hard heap limit while it lives. The limit is
// the highest registered ceiling (never above the host's own hard limit), and the host's limits
// come back once no step holds one.
class HeapCeiling {
 public:
  explicit HeapCeiling(std::int64_t ceiling);
  ~HeapCeiling();
  HeapCeiling(const HeapCeiling&) = delete;
  HeapCeiling& operator=(const HeapCeiling&) = delete;

 private:
  std::multiset<std::int64_t>::iterator entry_;
};

// A query's budgets over its slices: steps run back to back between `begin` and `end`, and the
// budgets are set aside before each wait, where other tasks run. A task run in a turn given inside
// a step may step a query of its own: that one sets its own budgets and puts the outer's back when
// it ends. Its temporary files count against a budget of the same size while its slices run.
class BudgetSlices {
 public:
  // `deadline`: the query's time limit, past which its allocations fail (when the counting layer is
  // in place).
  BudgetSlices(std::size_t budget, std::chrono::steady_clock::time_point deadline);
  ~BudgetSlices() { end(); }
  BudgetSlices(const BudgetSlices&) = delete;
  BudgetSlices& operator=(const BudgetSlices&) = delete;

  void begin();
  void end();
  // Whether a temporary file's write went past the budget.
  bool temporary_files_exceeded() const { return temporary_.exceeded; }
  // Whether an allocation failed because the query's time limit had passed.
  bool out_of_time() const { return memory_.out_of_time; }

 private:
  bool running_ = false;
  std::int64_t budget_;
  QueryMemory memory_;
  QueryMemory* previous_memory_ = nullptr;
  // The fallback's: how far SQLite's memory in use grew over the query's earlier slices.
  std::int64_t held_ = 0;
  std::int64_t start_ = 0;
  std::optional<HeapCeiling> ceiling_;
  TemporaryBudget temporary_;
  TemporaryBudget* previous_temporary_ = nullptr;
};

// Memory from SQLite's allocator (nullptr when it has none to give), so that the query's budget
// counts it.
void* sqlite_allocate(std::size_t bytes) noexcept;
void sqlite_free(void* memory) noexcept;

template <class T>
struct SQLiteAllocator {
  using value_type = T;
  SQLiteAllocator() = default;
  template <class U>
  SQLiteAllocator(const SQLiteAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    void* memory = sqlite_allocate(n * sizeof(T));
    if (memory == nullptr) throw std::bad_alloc();
    return static_cast<T*>(memory);
  }
  void deallocate(T* memory, std::size_t) noexcept { sqlite_free(memory); }
  friend bool operator==(const SQLiteAllocator&, const SQLiteAllocator&) noexcept { return true; }
};

}  // namespace zorv_datastore::sql_data_store::detail
