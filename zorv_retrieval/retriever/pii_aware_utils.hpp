#pragma once
// What both PII-aware retrievers share: the entity field, the fusion weights and their checks, and
// the entity filter in the library's form and in a first-generation store's native form.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorv_core/utils/logger_manager.hpp"
#include "zorv_datastore/core/filters/schema.hpp"
#include "zorv_host/value.hpp"
#include "zorv_retrieval/retriever/pii_resolver/base.hpp"

namespace zorv_retrieval::retriever {

// The filter path of a chunk's list of PII entities.
inline constexpr std::string_view METADATA_ENTITIES_FIELD = "metadata.entities";
// The number of fusion weights: [filtered, semantic].
inline constexpr std::size_t WEIGHTS_LEN = 2;
inline constexpr std::array<double, WEIGHTS_LEN> DEFAULT_WEIGHTS{0.2, 0.8};
// The count from which the second-generation PII-aware retriever derives each search's candidate
// count when no `top_k` is given (not the data-store library's DEFAULT_TOP_K).
inline constexpr std::int64_t DEFAULT_TOP_K = 10;

// The weights to use, as a new list. ValueError "`weights` must have exactly 2 elements for
// [filtered, semantic] results." for another count, then "All `weights` must be positive numbers."
// for a weight that is not a positive finite number. Weights whose sum is not close to 1.0
// (tolerance 1e-09) are divided by it, with the warning "Weights sum to <sum, six decimals> (not
// 1.0); normalizing to sum to 1.0." on `logger` when one is given.
std::vector<double> validate_weights(const std::vector<double>& weights,
                                     const zorv_core::utils::Logger* logger = nullptr);

// The pair unchanged; ValueError "`rank_constant` must be a positive integer", then "`min_candidate`
// must be a positive integer", for a value below 1.
std::pair<std::int64_t, std::int64_t> validate_retrieval_params(std::int64_t rank_constant,
                                                                std::int64_t min_candidate);

// The clause that keeps chunks whose list at `metadata_entities_field` holds any of the entities.
std::shared_ptr<zorv_datastore::core::filters::FilterClause> create_entity_filter(
    const std::vector<std::string>& pii_entities,
    std::string_view metadata_entities_field = METADATA_ENTITIES_FIELD);

// The same filter in the native form of a first-generation store, chosen by the exact name of its
// class (`type_name()`; "NoneType" for a null store): NotSupportedException("Query Filter",
// "InMemoryVectorDataStore") for the in-memory store; for a store class the compatibility layer
// maps, that class's translation; otherwise, after the warning "Unknown datastore type '<name>';
// falling back to dict-based filter." on `logger`, {field: {"$any": [entities...]}}.
zorv_host::Value create_entity_filter_legacy(
    const std::vector<std::string>& pii_entities, const zorv_host::Object* data_store,
    std::string_view metadata_entities_field = METADATA_ENTITIES_FIELD,
    const zorv_core::utils::Logger* logger = nullptr);

// A caller's "pii_map" as the resolver's entity-to-token map: a false value is no map; a true one
// must be a dict (AttributeError "'<type>' object has no attribute 'keys'" otherwise) whose tokens
// are strings (TypeError "every token of `pii_map` must be a str, got <type>" otherwise; no message
// repeats an entity).
pii_resolver::PIIMap pii_map_argument(const zorv_host::Value& value);

}  // namespace zorv_retrieval::retriever
