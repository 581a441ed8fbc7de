/*
 * Wraps the process's default SQLite file system in a named layer that passes every call through
 * unchanged except writes. A write that extends a temporary file past its highest written end is
 * charged to the budget the writing thread has set, and is refused with SQLITE_FULL when it would
 * pass the limit. Each open file is one block that SQLite allocates: the layer's record comes
 * first and the wrapped file follows it. The file's method table matches the wrapped file's
 * version. Callers pass the name from counted_vfs_name to sqlite3_open_v2 and set the thread's
 * budget with exchange_temporary_budget around the steps to be charged.
 */
#include "zorv_datastore/sql_data_store/sqlite_temp_files.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace zorv_datastore::sql_data_store::detail {
namespace {

// Kept per thread, so a write is charged to the budget set by the thread that makes it; nullptr
// means writes are not charged.
thread_local TemporaryBudget* running_temporary_budget = nullptr;

constexpr const char* kVfsName = "zorv-bounded-temporary";
// Open flags of files SQLite creates only for the life of a connection or statement; main
// databases, their journals and WAL files carry none of them and so are not charged.
constexpr int kTemporaryFiles =
    SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_SUBJOURNAL;

// The layer's file record, which SQLite sees as the sqlite3_file it allocated; base must come
// first so the pointer SQLite passes can be cast back to this record.
struct CountedFile {
  sqlite3_file base;
  // Points just past this record, into the same allocation, where the wrapped file system keeps
  // its own file.
  sqlite3_file* real;
  // Highest end offset written through this handle so far, starting at 0; only growth past it is
  // charged.
  std::int64_t extent;
  bool temporary;
};

sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<CountedFile*>(file)->real; }

struct CountedFileMethods {
  static int close(sqlite3_file* file) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xClose(real);
  }
  static int read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xRead(real, buffer, amount, offset);
  }
  static int write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    auto* counted = reinterpret_cast<CountedFile*>(file);
    // Only the part of a write beyond the extent is new space. With extent 4096, a 1024-byte write
    // at offset 4096 ends at 5120 and grows the file by 1024; with used at 9000 and limit 10000
    // that write is refused, while a rewrite at offset 0 charges nothing.
    const std::int64_t end = offset + amount;
    if (end > counted->extent) {
      if (counted->temporary && running_temporary_budget != nullptr) {
        TemporaryBudget& budget = *running_temporary_budget;
        if (budget.used + (end - counted->extent) > budget.limit) {
          budget.exceeded = true;
          // Nothing is written and the extent stays where it was, so the refused growth is never
          // counted; the flag lets the caller tell this refusal from a full disk.
          return SQLITE_FULL;
        }
        budget.used += end - counted->extent;
      }
      // Non-temporary files, and writes made with no budget set, still move the extent, so growth
      // already made is not charged if a budget is set later.
      counted->extent = end;
    }
    return counted->real->pMethods->xWrite(counted->real, buffer, amount, offset);
  }
  static int truncate(sqlite3_file* file, sqlite3_int64 size) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xTruncate(real, size);
  }
  static int sync(sqlite3_file* file, int flags) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xSync(real, flags);
  }
  static int file_size(sqlite3_file* file, sqlite3_int64* size) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xFileSize(real, size);
  }
  static int lock(sqlite3_file* file, int level) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xLock(real, level);
  }
  static int unlock(sqlite3_file* file, int level) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xUnlock(real, level);
  }
  static int check_reserved_lock(sqlite3_file* file, int* out) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xCheckReservedLock(real, out);
  }
  static int file_control(sqlite3_file* file, int op, void* argument) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xFileControl(real, op, argument);
  }
  static int sector_size(sqlite3_file* file) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xSectorSize(real);
  }
  static int device_characteristics(sqlite3_file* file) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xDeviceCharacteristics(real);
  }
  static int shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xShmMap(real, page, size, extend, out);
  }
  static int shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xShmLock(real, offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* file) {
    sqlite3_file* real = real_of(file);
    real->pMethods->xShmBarrier(real);
  }
  static int shm_unmap(sqlite3_file* file, int remove) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xShmUnmap(real, remove);
  }
  static int fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xFetch(real, offset, amount, out);
  }
  static int unfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xUnfetch(real, offset, pointer);
  }

  // One table per version of the layer below: SQLite looks at the version before the later methods.
  static const sqlite3_io_methods* for_version(int version) {
    // Built once, on first use; every open file of a given version shares one table, which lives
    // for the whole process.
    static const auto tables = [] {
      std::array<sqlite3_io_methods, 3> all{};
      for (int v = 1; v <= 3; ++v) {
        // A table of version v offers only the methods that version defines and leaves the rest
        // null, so SQLite never calls a shared-memory or fetch method the wrapped file lacks.
        all[v - 1] = sqlite3_io_methods{v,
                                        &close,
                                        &read,
                                        &write,
                                        &truncate,
                                        &sync,
                                        &file_size,
                                        &lock,
                                        &unlock,
                                        &check_reserved_lock,
                                        &file_control,
                                        &sector_size,
                                        &device_characteristics,
                                        v >= 2 ? &shm_map : nullptr,
                                        v >= 2 ? &shm_lock : nullptr,
                                        v >= 2 ? &shm_barrier : nullptr,
                                        v >= 2 ? &shm_unmap : nullptr,
                                        v >= 3 ? &fetch : nullptr,
                                        v >= 3 ? &unfetch : nullptr};
      }
      return all;
    }();
    // Versions outside 1 to 3 take the nearest table, so a wrapped file of a newer version is
    // presented as version 3.
    return &tables[static_cast<std::size_t>(std::clamp(version, 1, 3) - 1)];
  }
};

// The layer keeps the wrapped file system in pAppData, set at registration.
sqlite3_vfs* below(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// SQLite allocates szOsFile bytes for file. Registration sized that as this record plus the
// wrapped file system's own file, so the wrapped file starts right after the record.
int open_counted(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* counted = reinterpret_cast<CountedFile*>(file);
  // Both method pointers start null: SQLite does not close a file whose pMethods is still null
  // after a failed open, and the wrapped one is checked below.
  counted->base.pMethods = nullptr;
  counted->real = reinterpret_cast<sqlite3_file*>(counted + 1);
  counted->real->pMethods = nullptr;
  counted->extent = 0;
  counted->temporary = (flags & kTemporaryFiles) != 0;
  const int rc = below(vfs)->xOpen(below(vfs), name, counted->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // A wrapped open that failed but left its methods set is closed here, since SQLite will not
    // close the outer file.
    if (counted->real->pMethods != nullptr) counted->real->pMethods->xClose(counted->real);
    return rc;
  }
  counted->base.pMethods = CountedFileMethods::for_version(counted->real->pMethods->iVersion);
  return SQLITE_OK;
}

}  // namespace

// Registration happens once per process, on the first call; later calls return the same name, or
// nullptr again if the first attempt failed.
const char* counted_vfs_name() {
  static const bool registered = [] {
    // The default file system at the time of the first call becomes the layer's base, even if
    // another is made default later.
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr) return false;
    // Static so that SQLite can keep the pointer; copying the base keeps its version, path length
    // and every method not replaced below.
    static sqlite3_vfs layer = *base;
    // Leaves room for the layer's record and the base's own file in each allocation that
    // open_counted receives.
    layer.szOsFile = static_cast<int>(sizeof(CountedFile)) + base->szOsFile;
    layer.pNext = nullptr;
    layer.zName = kVfsName;
    layer.pAppData = base;
    layer.xOpen = &open_counted;
    layer.xDelete = [](sqlite3_vfs* v, const char* name, int sync) {
      return below(v)->xDelete(below(v), name, sync);
    };
    layer.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
      return below(v)->xAccess(below(v), name, flags, out);
    };
    layer.xFullPathname = [](sqlite3_vfs* v, const char* name, int size, char* out) {
      return below(v)->xFullPathname(below(v), name, size, out);
    };
    layer.xDlOpen = [](sqlite3_vfs* v, const char* name) { return below(v)->xDlOpen(below(v), name); };
    layer.xDlError = [](sqlite3_vfs* v, int size, char* out) { below(v)->xDlError(below(v), size, out); };
    layer.xDlSym = [](sqlite3_vfs* v, void* handle, const char* symbol) {
      return below(v)->xDlSym(below(v), handle, symbol);
    };
    layer.xDlClose = [](sqlite3_vfs* v, void* handle) { below(v)->xDlClose(below(v), handle); };
    layer.xRandomness = [](sqlite3_vfs* v, int size, char* out) {
      return below(v)->xRandomness(below(v), size, out);
    };
    layer.xSleep = [](sqlite3_vfs* v, int microseconds) { return below(v)->xSleep(below(v), microseconds); };
    layer.xCurrentTime = [](sqlite3_vfs* v, double* out) { return below(v)->xCurrentTime(below(v), out); };
    layer.xGetLastError = [](sqlite3_vfs* v, int size, char* out) {
      // Returns 0, meaning no error text, when the base has no such method.
      return below(v)->xGetLastError != nullptr ? below(v)->xGetLastError(below(v), size, out) : 0;
    };
    // Replaced only when the base provides it; otherwise the copied field stays as the base had
    // it.
    if (base->iVersion >= 2 && base->xCurrentTimeInt64 != nullptr) {
      layer.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
        return below(v)->xCurrentTimeInt64(below(v), out);
      };
    }
    if (base->iVersion >= 3) {
      layer.xSetSystemCall = [](sqlite3_vfs* v, const char* name, sqlite3_syscall_ptr call) {
        return below(v)->xSetSystemCall(below(v), name, call);
      };
      layer.xGetSystemCall = [](sqlite3_vfs* v, const char* name) {
        return below(v)->xGetSystemCall(below(v), name);
      };
      layer.xNextSystemCall = [](sqlite3_vfs* v, const char* name) {
        return below(v)->xNextSystemCall(below(v), name);
      };
    }
    // Registered without becoming the default, so only connections that name this layer use it.
    return sqlite3_vfs_register(&layer, 0) == SQLITE_OK;
  }();
  return registered ? kVfsName : nullptr;
}

// Returning the previous budget lets a nested step set its own and put the outer one back.
TemporaryBudget* exchange_temporary_budget(TemporaryBudget* budget) noexcept {
  return std::exchange(running_temporary_budget, budget);
}

}  // namespace zorv_datastore::sql_data_store::detail
