#pragma once
// The default rules for retrieval parameters as JSON Schema documents: a search query string, a
// list of filter conditions and a list of sort conditions. Built once, when the library's static
// objects are initialised, and never changed; a caller passes one as an extractor's validator.

#include <nlohmann/json_fwd.hpp>

#include "zorv_host/value.hpp"

namespace zorv_retrieval::retrieval_parameter_extractor::validator {

// One filter condition: "field" (a string), "operator" (one of "eq", "neq", "gt", "gte", "lt",
// "lte", "in", "nin", "like") and "value" (a string, number, array or boolean), all required, no
// other keys.
extern const zorv_host::Json FILTER_SCHEMA;

// One sort condition: "field" (a string) and "order" ("asc" or "desc"), both required, no other
// keys.
extern const zorv_host::Json SORT_SCHEMA;

// The whole parameter dictionary: "query" (a string, required), "filters" (an array of
// FILTER_SCHEMA items) and "sort" (an array of SORT_SCHEMA items), no other keys.
extern const zorv_host::Json DEFAULT_RETRIEVAL_SCHEMA;

}  // namespace zorv_retrieval::retrieval_parameter_extractor::validator
