#pragma once
// What the store's own SQL functions and its full-text guard (sqlite_functions.hpp) ask of the store
// that registers them: how its running query stands. They know nothing else of the store.
// Internal to the store.

#include <cstdint>

namespace zorv_datastore::sql_data_store::detail {

class FunctionHost {
 public:
  // Called as a function works, as SQLite calls its progress handler between instructions: the loop
  // gets its turn, and the answer is whether the running query's step must end (it is cancelled or
  // out of time). False outside a query's step.
  virtual bool must_end_step() noexcept = 0;
  // Whether the statement that runs is an untrusted query's (else the owner's script runs).
  virtual bool untrusted() const noexcept = 0;
  // Counts one more term of a MATCH text that the running query's FTS5 parses, where the stack left
  // can take `room` terms at most; false past that. True outside a query's step.
  virtual bool admit_fulltext_term(std::int64_t room) noexcept = 0;

 protected:
  ~FunctionHost() = default;
};

}  // namespace zorv_datastore::sql_data_store::detail
