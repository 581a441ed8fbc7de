#pragma once
// The default rules for retrieval parameters as data-model types, the counterpart of
// default_json_rules.hpp. They differ from the JSON Schema documents where a data-model layer does:
// keys a model does not declare are ignored rather than refused, and "filters" or "sort" may be
// None. Each `model_validate` builds its model from keyword arguments and raises ValidationError
// naming every field that does not hold.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_host/value.hpp"

namespace zorv_retrieval::retrieval_parameter_extractor::validator {

// Valid filter operators.
enum class FilterOperator {
  EQUALS,               // "eq"
  NOT_EQUALS,           // "neq"
  GREATER_THAN,         // "gt"
  GREATER_THAN_EQUALS,  // "gte"
  LESS_THAN,            // "lt"
  LESS_THAN_EQUALS,     // "lte"
  IN,                   // "in"
  NOT_IN,               // "nin"
  LIKE,                 // "like"
};

// Valid sort orders.
enum class SortOrder {
  ASCENDING,   // "asc"
  DESCENDING,  // "desc"
};

std::string_view to_string(FilterOperator op) noexcept;
std::string_view to_string(SortOrder order) noexcept;
// The member of that exact value, or nothing.
std::optional<FilterOperator> parse_filter_operator(std::string_view value) noexcept;
std::optional<SortOrder> parse_sort_order(std::string_view value) noexcept;

// Model for a single filter condition.
struct FilterCondition {
  std::string field;         // required: "Field name to filter on"
  FilterOperator operator_;  // required: "Filter operator"
  zorv_host::Value value;    // required: "Value to filter by": a string, integer, float, bool or list

  static FilterCondition model_validate(const zorv_host::Dict& data);
};

// Model for a single sort condition.
struct SortCondition {
  std::string field;  // required: "Field name to sort by"
  SortOrder order;    // required: "Sort order"

  static SortCondition model_validate(const zorv_host::Dict& data);
};

// Default schema for retrieval parameters.
struct DefaultRetrievalSchema {
  std::string query;  // required: "The search query string"
  std::optional<std::vector<FilterCondition>> filters =
      std::vector<FilterCondition>{};  // "List of filter conditions"
  std::optional<std::vector<SortCondition>> sort = std::vector<SortCondition>{};  // "List of sort conditions"

  static DefaultRetrievalSchema model_validate(const zorv_host::Dict& data);
};

}  // namespace zorv_retrieval::retrieval_parameter_extractor::validator
