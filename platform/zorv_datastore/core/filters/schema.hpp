#pragma once
// Query options and the filter schema handed to data stores.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorv_host/value.hpp"

namespace zorv_datastore::core::filters {

// Options of one query. `limit` is the only option: the largest number of results.
class QueryOptions : public zorv_host::Object {
 public:
  // ValidationError when `limit` is negative.
  explicit QueryOptions(std::optional<std::int64_t> limit = std::nullopt);
  std::string type_name() const override { return "QueryOptions"; }
  std::string repr() const override;

  std::optional<std::int64_t> limit;
};
using QueryOptionsPtr = std::shared_ptr<QueryOptions>;

enum class FilterOperator { EQ, NE, GT, LT, GTE, LTE, IN, NIN, ANY, ALL, TEXT_CONTAINS };
enum class FilterCondition { AND, OR, NOT };

std::string_view to_string(FilterOperator op) noexcept;
std::string_view to_string(FilterCondition condition) noexcept;

// Base of the two filter kinds a query can carry.
class FilterNode : public zorv_host::Object {};
using FilterNodePtr = std::shared_ptr<FilterNode>;

// One test on a field: `key` is "id", "content" or a metadata path such as "metadata.source".
// IN, NIN, ANY and ALL take a list of values, TEXT_CONTAINS a string.
class FilterClause : public FilterNode {
 public:
  // ValidationError when `value` does not suit `op` (a list operator without a list, TEXT_CONTAINS
  // without a string).
  FilterClause(std::string key, zorv_host::Value value, FilterOperator op = FilterOperator::EQ);
  std::string type_name() const override { return "FilterClause"; }
  std::string repr() const override;

  std::string key;
  zorv_host::Value value;
  FilterOperator op;
};

// Several filters joined by one condition: AND holds when every filter holds (and for no filters),
// OR when at least one does, NOT when none of them does.
class QueryFilter : public FilterNode {
 public:
  // ValidationError when one of `filters` is null.
  QueryFilter(std::vector<FilterNodePtr> filters, FilterCondition condition = FilterCondition::AND);
  std::string type_name() const override { return "QueryFilter"; }
  std::string repr() const override;

  std::vector<FilterNodePtr> filters;
  FilterCondition condition;
};

}  // namespace zorv_datastore::core::filters
