#pragma once
// The SQL functions and collations the store registers on its connection in place of SQLite's own
// (internal to the store). Each gives SQLite's result, and its cost is either linear in its
// arguments or counted as it goes, so that the running query's time limit and cancellation end it:
// - instr(), replace(), trim(), ltrim(), rtrim(): linear (trim() with a set of long invalid
//   characters counts its work);
// - like() and glob(), behind LIKE and GLOB: SQLite's matching rules, with the work counted;
// - the NOCASE and RTRIM collations: SQLite's orders, with the work counted;
// - the JSON functions that build or change at paths (json_set, json_insert, json_replace,
//   json_remove), json_extract() of several paths, and json_patch(): SQLite's own, run on a private
//   connection after a check of their arguments. A path may hold at most kJsonPathParts parts
//   (SQLite builds a missing part by recursion, one stack frame each); in an untrusted query the
//   paths times the document's length, and json_patch()'s two lengths multiplied, are bounded; the
//   work is counted. The lookups of one path (json_extract, ->, ->>, json_type, json_array_length)
//   stay SQLite's: their recursion is bounded by the document's nesting and their cost is linear.

#include <cstddef>
#include <cstdint>

#include "zorv_datastore/sql_data_store/sqlite_data_store.hpp"

namespace zorv_datastore::sql_data_store {

// The most parts one JSON path may hold, as many as the nesting SQLite reads in a JSON text.
inline constexpr std::size_t kJsonPathParts = 2000;
// The most work one JSON call of an untrusted query with several paths may take: the paths times
// the document's length (each path may render the whole document).
inline constexpr std::int64_t kJsonPathWork = std::int64_t{1} << 28;
// The most work one json_patch() of an untrusted query may take, as the product of its arguments'
// lengths: merging compares each key of the patch with each key of the target.
inline constexpr std::int64_t kJsonPatchWork = std::int64_t{1} << 30;

struct SQLiteDataStore::Functions {
  // Registers them all on the store's connection; SQLError when SQLite does not take one.
  static void register_all(SQLiteDataStore& store);
  // Registers the store's like() again, with `case_sensitive` rules: the owner's
  // `PRAGMA case_sensitive_like` replaces it with SQLite's own. False when SQLite refuses now (a
  // statement of the connection is running).
  static bool register_like(SQLiteDataStore& store, bool case_sensitive);
  // Wraps SQLite's FTS5 tokenizers on the store's connection so that the terms of the running
  // query's MATCH texts are counted as FTS5 parses them, and a text deeper than the thread's stack
  // can take is refused (sqlite_fulltext.cpp).
  static void guard_fulltext(SQLiteDataStore& store);
};

}  // namespace zorv_datastore::sql_data_store
