#pragma once
// The base of the second-generation retrievers: query normalisation on the framework road and the
// fan-out of a batch of queries into concurrent single-query retrievals.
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

template <class T>
class BaseRetriever : public zorv_core::schema::Component {
 public:
  using Result = T;

  // One query, or none for retrieval by filter alone.
  zorv_host::Task<T> retrieve(std::optional<std::string> query, zorv_host::Kwargs kwargs = {}) {
    reject_duplicate_keyword(kwargs, "query");
    return _retrieve_single(std::move(query), std::move(kwargs));
  }
  // A batch: one result per query, in query order. An empty batch calls nothing.
  zorv_host::Task<std::vector<T>> retrieve(std::vector<std::string> queries, zorv_host::Kwargs kwargs = {}) {
    reject_duplicate_keyword(kwargs, "queries");
    return _retrieve_batch(std::move(queries), std::move(kwargs));
  }

 protected:
  BaseRetriever() = default;

  // The framework road: takes "query" and "query_filter" out of `kwargs`, normalises the query and
  // awaits `retrieve` with the filter as "query_filter" and every other key unchanged.
  zorv_host::Task<zorv_host::Value> _run(zorv_host::Kwargs kwargs) override;

  // One query's retrieval; `kwargs` holds the operation's keyword arguments by name.
  virtual zorv_host::Task<T> _retrieve_single(std::optional<std::string> query, zorv_host::Kwargs kwargs) = 0;

  // One `_retrieve_single` per query with the same keyword arguments, run concurrently. The first
  // failure is raised; the other calls run to their end and their outcomes are dropped.
  zorv_host::Task<std::vector<T>> _retrieve_batch(std::vector<std::string> queries, zorv_host::Kwargs kwargs);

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
  for (auto& query : queries) calls.push_back(_retrieve_single(std::move(query), kwargs));
  co_return co_await zorv_host::gather(std::move(calls));
}

template <class T>
const zorv_core::utils::Logger& BaseRetriever<T>::_logger() const {
  if (!logger_) logger_ = zorv_core::utils::LoggerManager().get_logger(type_name());
  return *logger_;
}

extern template class BaseRetriever<std::vector<zorv_core::schema::ChunkPtr>>;

}  // namespace zorv_retrieval::retriever
