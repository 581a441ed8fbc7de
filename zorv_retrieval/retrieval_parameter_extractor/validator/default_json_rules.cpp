/*
 * Builds the three JSON Schema documents for retrieval parameters as constant values: one filter
 * condition, one sort condition, and the whole parameter dictionary that nests the first two as
 * its array items. FILTER_SCHEMA and SORT_SCHEMA are defined above DEFAULT_RETRIEVAL_SCHEMA, and
 * that order matters: within one file constants are initialised in order, and the parameter
 * document copies both of them while it is built.
 */
#include "zorv_retrieval/retrieval_parameter_extractor/validator/default_json_rules.hpp"

#include <nlohmann/json.hpp>

namespace zorv_retrieval::retrieval_parameter_extractor::validator {

using zorv_host::Json;

// Keys are listed in the order the documents keep.
const Json FILTER_SCHEMA = {
    {"type", "object"},
    {"properties",
     {
         {"field", {{"type", "string"}}},
         {"operator",
          {{"type", "string"},
           {"enum", Json::array({"eq", "neq", "gt", "gte", "lt", "lte", "in", "nin", "like"})}}},
         {"value", {{"type", Json::array({"string", "number", "array", "boolean"})}}},
     }},
    {"required", Json::array({"field", "operator", "value"})},
    {"additionalProperties", false},
};

// Orders are lowercase only, so "ASC" or "ascending" fail the enum.
const Json SORT_SCHEMA = {
    {"type", "object"},
    {"properties",
     {
         {"field", {{"type", "string"}}},
         {"order", {{"type", "string"}, {"enum", Json::array({"asc", "desc"})}}},
     }},
    {"required", Json::array({"field", "order"})},
    {"additionalProperties", false},
};

// Only "query" is required. "filters" and "sort" may be left out, but when present each must be an
// array, and null is refused.
const Json DEFAULT_RETRIEVAL_SCHEMA = {
    {"type", "object"},
    {"properties",
     {
         {"query", {{"type", "string"}, {"description", "The search query string"}}},
         {"filters",
          {{"type", "array"}, {"description", "List of filter conditions"}, {"items", FILTER_SCHEMA}}},
         {"sort", {{"type", "array"}, {"description", "List of sort conditions"}, {"items", SORT_SCHEMA}}},
     }},
    {"required", Json::array({"query"})},
    {"additionalProperties", false},
};

}  // namespace zorv_retrieval::retrieval_parameter_extractor::validator
