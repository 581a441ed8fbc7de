#pragma once
// The SQL data store interface: a store runs one SQL query and answers with its result table.

#include <string>
#include <string_view>

#include "zorv_datastore/sql_data_store/data_frame.hpp"
#include "zorv_host/errors.hpp"
#include "zorv_host/event_loop.hpp"
#include "zorv_host/value.hpp"

namespace zorv_datastore::sql_data_store {

// A query the store's database rejected or failed to run; the message is the database's own text
// ("no such column: x"), or the store's reason for refusing to run the query.
class SQLError : public zorv_host::Exception {
 public:
  using Exception::Exception;
  const char* kind() const noexcept override { return "SQLError"; }
};

// REQUIRES: a store outlives every call awaited on it; it is used from one event loop's thread.
class BaseSQLDataStore : public zorv_host::Object {
 public:
  // Runs the query `sql` and returns its result table. Errors of the query are SQLError;
  // cancellation passes through as CancelledError.
  virtual zorv_host::Task<DataFramePtr> query(std::string sql) = 0;

  // The SQL dialect the store speaks, as the SQL utilities name dialects ("sqlite", "postgres"),
  // or "" when it is not known.
  virtual std::string_view dialect() const noexcept { return ""; }
};

}  // namespace zorv_datastore::sql_data_store
