#pragma once
// The base of the second-generation retrievers: query normalisation on the framework road and the
// fan-out of a batch of queries into concurrent single-query retrievals.
//
//   auto store = std::make_shared<InMemoryDataStore>(std::make_shared<HashingEMInvoker>(384));
//   zorv_host::run(store->add_chunks({make_chunk("c1", "cats purr"), make_chunk("c2", "dogs bark")}));
//   auto retriever = std::make_shared<VectorRetriever>(store);     // typed collaborator
//   auto hits = zorv_host::run(retriever->retrieve(std::string("cats"), nullptr, 2));
//   auto batch = zorv_host::run(retriever->retrieve(std::vector<std::string>{"cats", "dogs"}, nullptr, 1));
//   // The framework road: dynamic keywords, a dynamic result.
//   zorv_host::Value value = zorv_host::run(retriever->run({{"query", "cats"}, {"top_k", 2}}));
//   for (const auto& chunk : hits) std::cout << chunk->id << " " << chunk->score.value_or(0) << "\n";
//
// Two roads lead into every component, and every later component follows the same pattern:
// - The typed road: constructors take their collaborators as C++ types
//   (`std::shared_ptr<BaseDataStore>`, a vector of retriever pointers), so a wrong type does not
//   compile and a null pointer is the documented TypeError; the public operation has typed
//   overloads with named optional parameters and a trailing `Kwargs` forwarded unchanged.
// - The framework road: `Component::run(Kwargs)` awaits `_run`, which reads dynamic `Value`s,
//   validates them with the documented messages and calls the public operation. `Value` appears
//   only on this road.
// Calls keep their retriever alive (`weak_from_this`), so a retriever owned by `std::shared_ptr`
// may be dropped while leftovers of a failed batch still run. Cancellation reaches every layer as
// `zorv_host::CancelledError`; guards catch `zorv_host::Exception`, never cancellation.
//
// `T` is the result of one query (a list of chunks for the data-store retrievers, a list of
// fuseable items for the ensemble); a batch of queries gives a list of `T` in query order.
//
// Keyword arguments travel as a `Kwargs` under their own names ("query_filter", "top_k",
// "threshold", and whatever else a data store understands), exactly as the framework hands them
// over; each concrete retriever reads the names it knows in `_retrieve_single` and forwards the rest.

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zorv_core/schema/chunk.hpp"
#include "zorv_core/schema/component.hpp"
#include "zorv_core/utils/logger_manager.hpp"
#include "zorv_host/event_loop.hpp"
#include "zorv_host/value.hpp"

namespace zorv_retrieval::retriever {

// One query or a batch of queries.
using QueryType = std::variant<std::string, std::vector<std::string>>;

// What `_run` hands to `retrieve` after normalising the "query" key: no query, one query or a batch.
using NormalizedQuery = std::variant<std::nullopt_t, std::string, std::vector<std::string>>;

// Normalises the framework's "query" value: None or a blank string is no query, any other string is
// kept as it is, a list must hold only non-blank strings. Raises ValueError otherwise.
NormalizedQuery normalize_query(const zorv_host::Value& query);

// Raises the host's TypeError when `kwargs` already holds `name` (a keyword given twice).
void reject_duplicate_keyword(const zorv_host::Kwargs& kwargs, std::string_view name);

// The chunk `chunk` points to, for reading its `field`. A null entry (a collaborator's list may
// hold one) is the host's AttributeError "'NoneType' object has no attribute '<field>'".
const zorv_core::schema::Chunk& checked_chunk(const zorv_core::schema::ChunkPtr& chunk,
                                              std::string_view field);

// A result as the framework road returns it: objects as they are, lists as lists.
template <class T>
requires std::derived_from<T, zorv_host::Object> zorv_host::Value result_to_value(
    const std::shared_ptr<T>& item) {
  return zorv_host::Value(item);
}
template <class T>
zorv_host::Value result_to_value(const std::vector<T>& results) {
  zorv_host::List list;
  list.reserve(results.size());
  for (const auto& result : results) list.push_back(result_to_value(result));
  return zorv_host::Value(std::move(list));
}

// REQUIRES: one event loop per instance. Owned by `std::shared_ptr` when a failed batch may
// leave calls running after the caller returned (each call then holds the retriever); owned
// otherwise, it must outlive every call started on it.
template <class T>
class BaseRetriever : public zorv_core::schema::Component {
 public:
  using Result = T;

  // One query, or none for retrieval by filter alone. A further "query" keyword is the host's
  // TypeError, raised before anything runs.
  zorv_host::Task<T> retrieve(std::optional<std::string> query, zorv_host::Kwargs kwargs = {}) {
    reject_duplicate_keyword(kwargs, "query");
    return zorv_host::keep_alive(weak_from_this().lock(),
                                 _retrieve_single(std::move(query), std::move(kwargs)));
  }
  // A batch: one result per query, in query order. An empty batch calls nothing. A further "query"
  // or "queries" keyword (the batch travels on as "queries") is the host's TypeError, raised before
  // anything runs.
  zorv_host::Task<std::vector<T>> retrieve(std::vector<std::string> queries, zorv_host::Kwargs kwargs = {}) {
    reject_duplicate_keyword(kwargs, "query");
    reject_duplicate_keyword(kwargs, "queries");
    return zorv_host::keep_alive(weak_from_this().lock(),
                                 _retrieve_batch(std::move(queries), std::move(kwargs)));
  }

 protected:
  BaseRetriever() = default;

  // The framework road: takes "query" and "query_filter" out of `kwargs`, normalises the query and
  // awaits `retrieve` with the filter as "query_filter" and every other key unchanged.
  zorv_host::Task<zorv_host::Value> _run(zorv_host::Kwargs kwargs) override;

  // One query's retrieval; `kwargs` holds the operation's keyword arguments by name.
  virtual zorv_host::Task<T> _retrieve_single(std::optional<std::string> query, zorv_host::Kwargs kwargs) = 0;

  // One `_retrieve_single` per query with the same keyword arguments, run concurrently. The first
  // failure is raised; the other calls run to their end and their outcomes are dropped. Each call
  // holds the retriever (when owned by `std::shared_ptr`) until it ends. A retriever may answer a
  // batch another way that gives the same results and failures.
  virtual zorv_host::Task<std::vector<T>> _retrieve_batch(std::vector<std::string> queries,
                                                          zorv_host::Kwargs kwargs);

  // The logger named after the concrete class.
  const zorv_core::utils::Logger& _logger() const;

 private:
  mutable std::shared_ptr<zorv_core::utils::Logger> logger_;
};

template <class T>
zorv_host::Task<zorv_host::Value> BaseRetriever<T>::_run(zorv_host::Kwargs kwargs) {
  zorv_host::Value query = kwargs.pop("query");
  zorv_host::Value query_filter = kwargs.pop("query_filter");
  NormalizedQuery normalized = normalize_query(query);

  zorv_host::Kwargs forwarded;
  forwarded.set("query_filter", std::move(query_filter));
  forwarded.merge_new(std::move(kwargs));
  if (auto* batch = std::get_if<std::vector<std::string>>(&normalized)) {
    co_return result_to_value(co_await retrieve(std::move(*batch), std::move(forwarded)));
  }
  std::optional<std::string> single;
  if (auto* text = std::get_if<std::string>(&normalized)) single = std::move(*text);
  co_return result_to_value(co_await retrieve(std::move(single), std::move(forwarded)));
}

// Reached only by a subclass that calls up to the hook.
template <class T>
zorv_host::Task<T> BaseRetriever<T>::_retrieve_single(std::optional<std::string>, zorv_host::Kwargs) {
  throw zorv_host::NotImplementedError();
}

template <class T>
zorv_host::Task<std::vector<T>> BaseRetriever<T>::_retrieve_batch(std::vector<std::string> queries,
                                                                  zorv_host::Kwargs kwargs) {
  std::vector<zorv_host::Task<T>> calls;
  calls.reserve(queries.size());
  auto self = this->weak_from_this().lock();
  for (auto& query : queries)
    calls.push_back(zorv_host::keep_alive(self, _retrieve_single(std::move(query), kwargs)));
  co_return co_await zorv_host::gather(std::move(calls));
}

template <class T>
const zorv_core::utils::Logger& BaseRetriever<T>::_logger() const {
  if (!logger_) logger_ = zorv_core::utils::LoggerManager().get_logger(type_name());
  return *logger_;
}

extern template class BaseRetriever<std::vector<zorv_core::schema::ChunkPtr>>;

}  // namespace zorv_retrieval::retriever
