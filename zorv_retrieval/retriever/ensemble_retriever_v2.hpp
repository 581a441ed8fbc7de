#pragma once
// Combines two or more retrievers: each query asks every sub-retriever, concurrently, for an even
// share of the wanted count, fuses their rankings by weighted reciprocal rank, writes the fused
// score into each returned item, cuts to `top_k` and applies the optional threshold. A failing
// query is logged and answered with an empty list.

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "zorv_datastore/constants.hpp"
#include "zorv_datastore/core/filters/schema.hpp"
#include "zorv_retrieval/retriever/retriever.hpp"
#include "zorv_retrieval/utils/rank_fusion.hpp"

namespace zorv_retrieval::retriever {

// The least number of sub-retrievers.
inline constexpr std::size_t MIN_RETRIEVERS = 2;

namespace ensemble_detail {

// Equal weights, or the caller's checked and, when their sum is not close to 1.0, normalised with a
// warning on `logger`.
std::vector<double> validate_and_normalize_weights(const std::optional<std::vector<double>>& weights,
                                                   std::size_t num_retrievers,
                                                   const zorv_core::utils::Logger& logger);
// The short, readable name of a type.
std::string type_display_name(const std::type_info& type);
// max(min_candidate, ceil(top_k / num_retrievers)).
std::int64_t per_retriever_count(std::int64_t top_k, std::size_t num_retrievers, std::int64_t min_candidate);
// The framework road's "top_k": an integer, else TypeError.
std::int64_t top_k_argument(const zorv_host::Value& top_k);
void log_retrieval_error(const zorv_core::utils::Logger& logger, const std::exception& error);
void log_mixed_types(const zorv_core::utils::Logger& logger, const std::set<std::string>& type_names);
[[noreturn]] void raise_not_fuseable(std::size_t index);

}  // namespace ensemble_detail

// REQUIRES: the sub-retrievers are shared: the ensemble holds them, and each call on a
// sub-retriever holds that sub-retriever until it ends (a failed gather's leftovers included).
template <utils::Fuseable FuseableT = zorv_core::schema::ChunkPtr>
class EnsembleRetriever : public BaseRetriever<std::vector<FuseableT>> {
 public:
  using SubRetriever = BaseRetriever<std::vector<FuseableT>>;

  // ValueError, in this order: "At least two retrievers must be provided.", "Length of weights must
  // match the number of retrievers.", "All weights must be positive numbers." (a NaN or infinite
  // weight included), "`min_candidate` must be a positive integer when provided.".
  explicit EnsembleRetriever(std::vector<std::shared_ptr<SubRetriever>> retrievers,
                             std::optional<std::vector<double>> weights = std::nullopt,
                             std::int64_t rank_constant = 60,
                             std::optional<std::int64_t> min_candidate = std::nullopt)
      : retrievers(std::move(retrievers)), rank_constant(rank_constant) {
    if (this->retrievers.size() < MIN_RETRIEVERS) {
      throw zorv_host::ValueError("At least two retrievers must be provided.");
    }
    this->weights = _validate_and_normalize_weights(weights, this->retrievers.size());
    if (min_candidate && *min_candidate <= 0) {
      throw zorv_host::ValueError("`min_candidate` must be a positive integer when provided.");
    }
    this->min_candidate = min_candidate.value_or(1);
  }

  std::string type_name() const override { return "EnsembleRetriever"; }

  using SubRetriever::retrieve;
  // The fused items of every sub-retriever for `query`, cut to `top_k` (default DEFAULT_TOP_K),
  // those below `threshold` left out; `kwargs` go to every sub-retriever unchanged.
  zorv_host::Task<std::vector<FuseableT>> retrieve(std::optional<std::string> query,
                                                   zorv_datastore::core::filters::FilterNodePtr query_filter,
                                                   std::int64_t top_k = zorv_datastore::DEFAULT_TOP_K,
                                                   std::optional<double> threshold = std::nullopt,
                                                   zorv_host::Kwargs kwargs = {}) {
    return retrieve(std::move(query), _keywords(std::move(query_filter), top_k, threshold, std::move(kwargs)));
  }
  zorv_host::Task<std::vector<std::vector<FuseableT>>> retrieve(
      std::vector<std::string> queries, zorv_datastore::core::filters::FilterNodePtr query_filter,
      std::int64_t top_k = zorv_datastore::DEFAULT_TOP_K, std::optional<double> threshold = std::nullopt,
      zorv_host::Kwargs kwargs = {}) {
    return retrieve(std::move(queries), _keywords(std::move(query_filter), top_k, threshold, std::move(kwargs)));
  }

  // Asks the sub-retrievers, checks and fuses their lists and cuts to `top_k` (a negative count
  // keeps nothing). Unguarded: every failure reaches the caller.
  virtual zorv_host::Task<std::vector<FuseableT>> rank_fusion(
      std::optional<std::string> query, zorv_host::Value top_k = zorv_datastore::DEFAULT_TOP_K,
      zorv_host::Value query_filter = {}, zorv_host::Kwargs kwargs = {}) {
    const std::int64_t count = ensemble_detail::top_k_argument(top_k);
    zorv_host::Kwargs retriever_kwargs;
    for (auto& [name, value] : kwargs) {
      if (name != "top_k" && name != "threshold" && name != "query_filter") retriever_kwargs.set(name, value);
    }
    retriever_kwargs.set("top_k",
                         ensemble_detail::per_retriever_count(count, retrievers.size(), min_candidate));
    if (!query_filter.is_none()) retriever_kwargs.set("query_filter", std::move(query_filter));

    std::vector<zorv_host::Task<std::vector<FuseableT>>> calls;
    calls.reserve(retrievers.size());
    for (const auto& sub : retrievers) {
      if (!sub) throw zorv_host::none_has_no_attribute("retrieve");
      calls.push_back(sub->retrieve(query, retriever_kwargs));
    }
    auto results = co_await zorv_host::gather(std::move(calls));

    _validate_retriever_outputs(results);
    auto fused = weighted_reciprocal_rank(results);
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
    if (keep < fused.size()) fused.erase(fused.begin() + static_cast<std::ptrdiff_t>(keep), fused.end());
    co_return fused;
  }

  // TypeError when the first item of a non-empty list is not fuseable; a warning when the lists'
  // first items are of different types.
  virtual void _validate_retriever_outputs(
      const std::vector<std::vector<FuseableT>>& retriever_results) const {
    std::set<std::string> type_names;
    for (std::size_t index = 0; index < retriever_results.size(); ++index) {
      const auto& list = retriever_results[index];
      if (list.empty()) continue;
      const FuseableT& first = list.front();
      if (!utils::is_fuseable_item(first)) ensemble_detail::raise_not_fuseable(index);
      type_names.insert(ensemble_detail::type_display_name(typeid(utils::fusion_detail::object_of(first))));
    }
    if (type_names.size() > 1) ensemble_detail::log_mixed_types(this->_logger(), type_names);
  }

  // The fusion with this ensemble's weights and rank constant, fused scores written into the items.
  virtual std::vector<FuseableT> weighted_reciprocal_rank(
      const std::vector<std::vector<FuseableT>>& doc_lists) const {
    return utils::weighted_reciprocal_rank(doc_lists, weights, rank_constant, true);
  }

  std::vector<std::shared_ptr<SubRetriever>> retrievers;
  std::vector<double> weights;
  std::int64_t rank_constant;
  std::int64_t min_candidate = 1;

 protected:
  // Called from the constructor, where the concrete class is not known yet: the warning goes to a
  // logger fetched for this call only, so the cached logger is named after the concrete class.
  std::vector<double> _validate_and_normalize_weights(const std::optional<std::vector<double>>& weights_given,
                                                      std::size_t num_retrievers) const {
    auto logger = zorv_core::utils::LoggerManager().get_logger(this->type_name());
    return ensemble_detail::validate_and_normalize_weights(weights_given, num_retrievers, *logger);
  }

  // Reads "top_k" (default DEFAULT_TOP_K), "threshold" and "query_filter" out of `kwargs`; every
  // failure of the retrieval is logged and answered with an empty list.
  zorv_host::Task<std::vector<FuseableT>> _retrieve_single(std::optional<std::string> query,
                                                           zorv_host::Kwargs kwargs) override {
    zorv_host::Value top_k = kwargs.pop("top_k", zorv_datastore::DEFAULT_TOP_K);
    zorv_host::Value threshold = kwargs.pop("threshold");
    zorv_host::Value query_filter = kwargs.pop("query_filter");
    try {
      auto fused = co_await rank_fusion(std::move(query), std::move(top_k), std::move(query_filter),
                                        std::move(kwargs));
      if (threshold.is_none()) co_return fused;
      if (!threshold.is_number()) {
        throw zorv_host::TypeError("'>=' not supported between instances of 'float' and '" +
                                   threshold.type_name() + "'");
      }
      const double minimum = threshold.as_float();
      std::vector<FuseableT> kept;
      for (auto& item : fused) {
        const auto& score = utils::fusion_detail::object_of(item).score;
        if (score && *score >= minimum) kept.push_back(std::move(item));
      }
      co_return kept;
    } catch (const zorv_host::CancelledError&) {
      throw;
    } catch (const std::exception& error) {
      // Any ordinary failure of one query, a sub-retriever's own exception types included.
      ensemble_detail::log_retrieval_error(this->_logger(), error);
    }
    co_return std::vector<FuseableT>{};
  }

 private:
  static zorv_host::Kwargs _keywords(zorv_datastore::core::filters::FilterNodePtr query_filter, std::int64_t top_k,
                                     std::optional<double> threshold, zorv_host::Kwargs extra) {
    zorv_host::Kwargs kwargs;
    kwargs.set("query_filter", zorv_host::Value(std::move(query_filter)));
    kwargs.set("top_k", zorv_host::Value(top_k));
    kwargs.set("threshold", zorv_host::Value(threshold));
    kwargs.merge_new(std::move(extra));
    return kwargs;
  }
};

extern template class EnsembleRetriever<zorv_core::schema::ChunkPtr>;

}  // namespace zorv_retrieval::retriever
