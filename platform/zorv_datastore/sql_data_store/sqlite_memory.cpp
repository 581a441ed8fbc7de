#include "zorv_datastore/sql_data_store/sqlite_memory.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

namespace zorv_datastore::sql_data_store::detail {
namespace {

thread_local QueryMemory* running_query_memory = nullptr;

// SQLite's allocator, below the counting layer.
sqlite3_mem_methods default_methods{};

// Whether the running query's time limit has passed: then its allocations fail.
bool past_deadline(QueryMemory& memory, std::int64_t bytes) {
  if (memory.out_of_time) return true;
  if (bytes < kClockedBytes && ++memory.since_clock < kAllocationsPerClock) return false;
  memory.since_clock = 0;
  if (std::chrono::steady_clock::now() < memory.deadline) return false;
  memory.out_of_time = true;
  return true;
}

// An allocation that would take the running query past its limit, or that comes after its time
// limit, fails; SQLite then ends the step with SQLITE_NOMEM. Sizes are the allocator's own (what
// SQLite's memory statistics count).
void* counted_malloc(int bytes) {
  QueryMemory* memory = running_query_memory;
  if (memory == nullptr) return default_methods.xMalloc(bytes);
  if (memory->used + default_methods.xRoundup(bytes) > memory->limit) return nullptr;
  if (past_deadline(*memory, bytes)) return nullptr;
  void* allocation = default_methods.xMalloc(bytes);
  if (allocation != nullptr) {
    memory->used += default_methods.xSize(allocation);
    ++memory->allocations;
  }
  return allocation;
}

void counted_free(void* allocation) {
  QueryMemory* memory = running_query_memory;
  // Memory the query did not allocate (a cache filled before it) gives it no room when freed.
  if (memory != nullptr && allocation != nullptr)
    memory->used = std::max<std::int64_t>(memory->used - default_methods.xSize(allocation), 0);
  default_methods.xFree(allocation);
}

// SQLite reallocates only what it allocated (never nullptr); a failed reallocation keeps the old
// block.
void* counted_realloc(void* allocation, int bytes) {
  QueryMemory* memory = running_query_memory;
  if (memory == nullptr) return default_methods.xRealloc(allocation, bytes);
  const std::int64_t old_size = default_methods.xSize(allocation);
  const std::int64_t growth = default_methods.xRoundup(bytes) - old_size;
  if (growth > 0 && memory->used + growth > memory->limit) return nullptr;
  if (growth > 0 && past_deadline(*memory, bytes)) return nullptr;
  void* moved = default_methods.xRealloc(allocation, bytes);
  if (moved != nullptr) {
    memory->used = std::max<std::int64_t>(memory->used + default_methods.xSize(moved) - old_size, 0);
    ++memory->allocations;
  }
  return moved;
}

int counted_size(void* allocation) { return default_methods.xSize(allocation); }
int counted_roundup(int bytes) { return default_methods.xRoundup(bytes); }
int counted_init(void*) { return default_methods.xInit(default_methods.pAppData); }
void counted_shutdown(void*) { default_methods.xShutdown(default_methods.pAppData); }

// Put in place when the library is loaded: SQLite takes an allocator only before it starts.
const bool layer_configured = [] {
  sqlite3_mem_methods own{};
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &own) != SQLITE_OK || own.xMalloc == nullptr) return false;
  default_methods = own;
  sqlite3_mem_methods counted = own;
  counted.xMalloc = &counted_malloc;
  counted.xFree = &counted_free;
  counted.xRealloc = &counted_realloc;
  counted.xSize = &counted_size;
  counted.xRoundup = &counted_roundup;
  counted.xInit = &counted_init;
  counted.xShutdown = &counted_shutdown;
  counted.pAppData = nullptr;
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &counted) == SQLITE_OK;
}();

// The registered ceilings of the fallback, and the host's limits to give back.
struct HeapCeilings {
  std::mutex mutex;
  std::multiset<std::int64_t> ceilings;
  std::int64_t host_hard_limit = 0;
  std::int64_t host_soft_limit = 0;
};

HeapCeilings& heap_ceilings() {
  static auto* const ceilings = new HeapCeilings;  // outlives every store, static ones included
  return *ceilings;
}

void apply_ceilings(HeapCeilings& all) {
  if (all.ceilings.empty()) {
    sqlite3_hard_heap_limit64(all.host_hard_limit);
    sqlite3_soft_heap_limit64(all.host_soft_limit);
    return;
  }
  std::int64_t limit = *all.ceilings.rbegin();
  if (all.host_hard_limit > 0) limit = std::min(limit, all.host_hard_limit);
  sqlite3_hard_heap_limit64(limit);
}

}  // namespace

QueryMemory* exchange_query_memory(QueryMemory* memory) noexcept {
  return std::exchange(running_query_memory, memory);
}

bool counts_each_query() {
  // Another allocator may have replaced the layer before SQLite started; once it has started, the
  // allocator stays. One allocation made while a probe account runs tells which is in place.
  static const bool counted = [] {
    if (!layer_configured || sqlite3_initialize() != SQLITE_OK) return false;
    QueryMemory probe{.limit = std::numeric_limits<std::int64_t>::max() / 2};
    QueryMemory* previous = exchange_query_memory(&probe);
    sqlite3_free(sqlite3_malloc(16));
    exchange_query_memory(previous);
    return probe.allocations > 0 && probe.used == 0;
  }();
  return counted;
}

HeapCeiling::HeapCeiling(std::int64_t ceiling) {
  HeapCeilings& all = heap_ceilings();
  const std::lock_guard lock(all.mutex);
  if (all.ceilings.empty()) {
    all.host_hard_limit = sqlite3_hard_heap_limit64(-1);
    all.host_soft_limit = sqlite3_soft_heap_limit64(-1);
  }
  entry_ = all.ceilings.insert(std::max<std::int64_t>(ceiling, 1));
  apply_ceilings(all);
}

HeapCeiling::~HeapCeiling() {
  HeapCeilings& all = heap_ceilings();
  const std::lock_guard lock(all.mutex);
  all.ceilings.erase(entry_);
  apply_ceilings(all);
}

BudgetSlices::BudgetSlices(std::size_t budget, std::chrono::steady_clock::time_point deadline)
    : budget_(static_cast<std::int64_t>(
          std::min<std::size_t>(budget, std::numeric_limits<std::int64_t>::max() / 2))) {
  memory_.limit = budget_;
  memory_.deadline = deadline;
  temporary_.limit = budget_;
}

void BudgetSlices::begin() {
  if (running_) return;
  running_ = true;
  if (counts_each_query()) {
    previous_memory_ = exchange_query_memory(&memory_);
  } else {
    start_ = sqlite3_memory_used();
    ceiling_.emplace(start_ + std::max<std::int64_t>(budget_ - held_, 0));
  }
  previous_temporary_ = exchange_temporary_budget(&temporary_);
}

void BudgetSlices::end() {
  if (!running_) return;
  running_ = false;
  exchange_temporary_budget(previous_temporary_);
  if (ceiling_) {
    ceiling_.reset();
    held_ += sqlite3_memory_used() - start_;
  } else {
    exchange_query_memory(previous_memory_);
  }
}

void* sqlite_allocate(std::size_t bytes) noexcept {
  return sqlite3_malloc64(static_cast<sqlite3_uint64>(bytes));
}

void sqlite_free(void* memory) noexcept { sqlite3_free(memory); }

}  // namespace zorv_datastore::sql_data_store::detail
