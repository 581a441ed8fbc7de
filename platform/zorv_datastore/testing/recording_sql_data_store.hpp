#pragma once
// An SQL data store for tests: it records every statement and answers with scripted tables or
// errors.

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorv_datastore/sql_data_store/sql_data_store.hpp"

namespace zorv_datastore::testing {

// Each `query` is recorded, in call order, before its reply runs. Calls take the scripted steps in
// call order; when they run out, the responder (if set) chooses the step from the statement, and
// without one the call fails with RuntimeError "no scripted answer for statement N" (N from 1).
class RecordingSQLDataStore : public sql_data_store::BaseSQLDataStore {
 public:
  using DataFramePtr = sql_data_store::DataFramePtr;

  // What one call does: wait `delay`, then answer `table` or raise `error`.
  struct Step {
    DataFramePtr table;
    std::exception_ptr error;
    zorv_host::Duration delay{};

    static Step answer(DataFramePtr table, zorv_host::Duration delay = {}) {
      return Step{std::move(table), {}, delay};
    }
    template <class E>
    static Step fail(E error, zorv_host::Duration delay = {}) {
      return Step{{}, std::make_exception_ptr(std::move(error)), delay};
    }
  };
  using Responder = std::function<Step(const std::string& sql)>;

  explicit RecordingSQLDataStore(std::vector<Step> steps = {}, std::string dialect = "")
      : steps_(steps.begin(), steps.end()), dialect_(std::move(dialect)) {}

  std::string type_name() const override { return "RecordingSQLDataStore"; }
  std::string_view dialect() const noexcept override { return dialect_; }

  void push(Step step) { steps_.push_back(std::move(step)); }
  void set_responder(Responder responder) { responder_ = std::move(responder); }

  zorv_host::Task<DataFramePtr> query(std::string sql) override;

  // Every statement received, in call order.
  const std::vector<std::string>& statements() const noexcept { return statements_; }
  // Calls cancelled while they waited.
  std::size_t cancelled() const noexcept { return cancelled_; }

 private:
  std::deque<Step> steps_;
  Responder responder_;
  std::string dialect_;
  std::vector<std::string> statements_;
  std::size_t cancelled_ = 0;
};

}  // namespace zorv_datastore::testing
