/*
 * Helpers for the PII-aware retriever. They check and normalize the fusion weights, check the
 * integer fusion parameters, build the entity filter on a metadata field or a store-specific form
 * of it, and parse the pii_map keyword into an ordered list of entity-token pairs. None of them
 * holds state.
 */
#include "zorv_retrieval/retriever/pii_aware_utils.hpp"

#include <fmt/format.h>

#include <cmath>

#include "zorv_datastore/core/filters.hpp"
#include "zorv_datastore/data_store/exceptions.hpp"
#include "zorv_host/errors.hpp"
#include "zorv_retrieval/retriever/vector_retriever/compatibility.hpp"

namespace zorv_retrieval::retriever {
namespace {

zorv_host::List entity_values(const std::vector<std::string>& pii_entities) {
  return zorv_host::List(pii_entities.begin(), pii_entities.end());
}

}  // namespace

std::vector<double> validate_weights(const std::vector<double>& weights,
                                     const zorv_core::utils::Logger* logger) {
  // The size is checked before any value, so a short list is reported even if its values are also
  // bad.
  if (weights.size() != WEIGHTS_LEN) {
    throw zorv_host::ValueError("`weights` must have exactly 2 elements for [filtered, semantic] results.");
  }
  for (double w : weights) {
    // A NaN or infinite weight would poison every fused score.
    if (!(w > 0) || !std::isfinite(w)) throw zorv_host::ValueError("All `weights` must be positive numbers.");
  }
  double sum = 0.0;
  for (double w : weights) sum += w;
  // A sum within a relative tolerance of 1e-9 (and an absolute floor of 1e-9) returns the weights
  // untouched, so 0.2 and 0.8 skip normalization and the warning.
  if (std::abs(sum - 1.0) <= std::max(1e-09 * std::max(std::abs(sum), 1.0), 1e-09)) return weights;
  if (logger)
    logger->warning(fmt::format("Weights sum to {:.6f} (not 1.0); normalizing to sum to 1.0.", sum));
  std::vector<double> normalized;
  normalized.reserve(weights.size());
  // Each weight is divided by the sum: 1 and 3 become 0.25 and 0.75.
  for (double w : weights) normalized.push_back(w / sum);
  return normalized;
}

std::pair<std::int64_t, std::int64_t> validate_retrieval_params(std::int64_t rank_constant,
                                                                std::int64_t min_candidate) {
  if (rank_constant <= 0) throw zorv_host::ValueError("`rank_constant` must be a positive integer");
  if (min_candidate <= 0) throw zorv_host::ValueError("`min_candidate` must be a positive integer");
  return {rank_constant, min_candidate};
}

std::shared_ptr<zorv_datastore::core::filters::FilterClause> create_entity_filter(
    const std::vector<std::string>& pii_entities, std::string_view metadata_entities_field) {
  return zorv_datastore::core::filters::any_(std::string(metadata_entities_field),
                                             entity_values(pii_entities));
}

// Chooses the filter form by the store's type name: the in-memory vector store is refused, a class
// in the compatibility mapping translates the any_ clause, and any other name falls back, with a
// warning, to a Dict mapping the field to {"$any": entities}.
zorv_host::Value create_entity_filter_legacy(const std::vector<std::string>& pii_entities,
                                             const zorv_host::Object* data_store,
                                             std::string_view metadata_entities_field,
                                             const zorv_core::utils::Logger* logger) {
  // A null store is named NoneType, which leads to the Dict fallback.
  const std::string class_name = data_store ? data_store->type_name() : "NoneType";
  if (class_name == "InMemoryVectorDataStore") {
    throw zorv_datastore::data_store::NotSupportedException("Query Filter", class_name);
  }
  for (const auto& [name, store_class] : vector_retriever::build_datastore_class_mapping()) {
    if (name == class_name)
      return store_class->translate_query_filter(
          *create_entity_filter(pii_entities, metadata_entities_field));
  }
  if (logger)
    logger->warning("Unknown datastore type '" + class_name + "'; falling back to dict-based filter.");
  return zorv_host::Dict{
      {std::string(metadata_entities_field), zorv_host::Dict{{"$any", entity_values(pii_entities)}}}};
}

pii_resolver::PIIMap pii_map_argument(const zorv_host::Value& value) {
  pii_resolver::PIIMap map;
  // None, an empty dict and any other falsy value all give an empty map.
  if (!zorv_host::truthy(value)) return map;
  if (!value.is_dict())
    throw zorv_host::AttributeError("'" + value.type_name() + "' object has no attribute 'keys'");
  for (const auto& [entity, token] : value.as_dict()) {
    // The entity is personal data: the message names the type only.
    if (!token.is_str())
      throw zorv_host::TypeError("every token of `pii_map` must be a str, got " + token.type_name());
    // Pairs keep the dict's iteration order, and each entity appears once.
    map.emplace_back(entity, token.as_str());
  }
  return map;
}

}  // namespace zorv_retrieval::retriever
