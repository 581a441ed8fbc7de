/*
 * Implements the recording SQL store's single query path. It records the statement, takes the next
 * queued step or asks the responder, waits the step's delay, then returns the table or rethrows
 * the error.
 */
#include "zorv_datastore/testing/recording_sql_data_store.hpp"

#include <utility>

#include "zorv_host/errors.hpp"

namespace zorv_datastore::testing {

zorv_host::Task<RecordingSQLDataStore::DataFramePtr> RecordingSQLDataStore::query(std::string sql) {
  // The statement is recorded before a step is chosen, so an unanswered statement is still
  // counted. Its error number is therefore `statements_.size()`, e.g. 3 for the third call.
  statements_.push_back(sql);
  Step step;
  if (!steps_.empty()) {
    step = std::move(steps_.front());
    steps_.pop_front();
  } else if (responder_) {
    step = responder_(sql);
  } else {
    throw zorv_host::RuntimeError("no scripted answer for statement " + std::to_string(statements_.size()));
  }
  if (step.delay > zorv_host::Duration::zero()) {
    try {
      co_await zorv_host::sleep(step.delay);
    } catch (const zorv_host::CancelledError&) {
      // Only a cancellation during the delay is counted, and the rethrow still delivers it to the
      // caller.
      ++cancelled_;
      throw;
    }
  }
  if (step.error) std::rethrow_exception(step.error);
  co_return step.table;
}

}  // namespace zorv_datastore::testing
