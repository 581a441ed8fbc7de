#pragma once
// The base of the first-generation retrievers: one query string, a dictionary of store-specific
// parameters, an optional time limit, and every failure of a retrieval answered with an empty list
// after one error log.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorv_core/event/event_emitter.hpp"
#include "zorv_core/schema/chunk.hpp"
#include "zorv_core/schema/component.hpp"
#include "zorv_core/utils/logger_manager.hpp"
#include "zorv_datastore/constants.hpp"
#include "zorv_datastore/vector_data_store/vector_data_store.hpp"
#include "zorv_host/event_loop.hpp"
#include "zorv_host/value.hpp"

namespace zorv_retrieval::retriever::vector_retriever {

using zorv_core::event::EventEmitterPtr;
using zorv_core::schema::ChunkPtr;
using zorv_datastore::vector_data_store::BaseVectorDataStore;

// Concrete retrievers implement `_retrieve`; the store-backed ones read `data_store`.
// REQUIRES: one event loop per instance. Each call holds the retriever when it is owned by
// `std::shared_ptr`; owned otherwise, it must outlive its calls. `data_store` is shared with the
// caller, and each retrieval holds the store it started with.
class BaseVectorRetriever : public zorv_core::schema::Component {
 public:
  // The store searched by the concrete retrievers, stored as given: a null store (the ensemble has
  // none) is not checked here, and a retriever that needs one fails its retrievals.
  std::shared_ptr<BaseVectorDataStore> data_store;

  // Awaits `_retrieve` with the other five arguments and returns its chunks. Never raises the
  // host's ordinary errors: a time-out and every error of the hook are logged at error level and
  // answered with an empty list; cancellation passes through.
  //
  // `timeout` is a limit in seconds. Without one (or with an infinite or huge one) the hook runs in
  // the caller's task; with one it runs as a task of its own under `zorv_host::wait_for`, and has
  // ended, finished or cancelled, when this returns. A limit of 0 or less times out without running
  // the hook; a NaN limit is an error of the call.
  zorv_host::Task<std::vector<ChunkPtr>> retrieve(
      std::string query, std::int64_t top_k = zorv_datastore::DEFAULT_TOP_K,
      std::optional<zorv_host::Dict> retrieval_params = std::nullopt, EventEmitterPtr event_emitter = nullptr,
      std::optional<double> timeout = std::nullopt, std::optional<double> threshold = std::nullopt);

 protected:
  explicit BaseVectorRetriever(std::shared_ptr<BaseVectorDataStore> data_store);

  // The framework road: "query" (a non-blank string, passed on unstripped), "top_k" (an integer,
  // DEFAULT_TOP_K when absent), "retrieval_params" (a dictionary), "timeout" and "threshold"
  // (numbers) and "event_emitter" (an EventEmitter or None); a key present with a value of another
  // type, None included, is a ValueError (a TypeError for the emitter). Other keys are ignored.
  zorv_host::Task<zorv_host::Value> _run(zorv_host::Kwargs kwargs) override;

  // One retrieval. The base's own body raises NotImplementedError, for subclasses that call up.
  virtual zorv_host::Task<std::vector<ChunkPtr>> _retrieve(std::string query, std::int64_t top_k,
                                                           std::optional<zorv_host::Dict> retrieval_params,
                                                           EventEmitterPtr event_emitter,
                                                           std::optional<double> threshold) = 0;

  // "[Finished '<class>'] Successfully retrieved <n> chunks." followed by each chunk's entry.
  // AttributeError for a null entry.
  std::optional<std::string> _format_output_event(const zorv_host::Value& output) const override;

  // The logger named after the concrete class.
  const zorv_core::utils::Logger& _logger() const;

  // The chunks whose score is present and at least `threshold`, in order (a new list); the list
  // itself when there is no threshold. AttributeError for a null chunk.
  static std::vector<ChunkPtr> _keep_scores_from(std::vector<ChunkPtr> chunks,
                                                 std::optional<double> threshold);

 private:
  zorv_host::Task<std::vector<ChunkPtr>> retrieve_guarded(std::string query, std::int64_t top_k,
                                                          std::optional<zorv_host::Dict> retrieval_params,
                                                          EventEmitterPtr event_emitter,
                                                          std::optional<double> timeout,
                                                          std::optional<double> threshold);

  mutable std::shared_ptr<zorv_core::utils::Logger> logger_;
};

}  // namespace zorv_retrieval::retriever::vector_retriever
