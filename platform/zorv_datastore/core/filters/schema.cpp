/*
 * Builds the filter schema's objects, checking options and clauses as they are constructed so that
 * a store receives only well-formed filters. It also names the operator and condition enums and
 * renders Python-style repr strings. Both reprs use the names from to_string, and
 * QueryFilter::repr recurses through its children.
 */
#include "zorv_datastore/core/filters/schema.hpp"

#include <utility>

#include "zorv_host/errors.hpp"

namespace zorv_datastore::core::filters {

namespace {

// Only these four operators need a list value; TEXT_CONTAINS needs a string, and the rest accept
// any value.
bool takes_list(FilterOperator op) {
  return op == FilterOperator::IN || op == FilterOperator::NIN || op == FilterOperator::ANY ||
         op == FilterOperator::ALL;
}

}  // namespace

QueryOptions::QueryOptions(std::optional<std::int64_t> limit_) : limit(limit_) {
  if (limit && *limit < 0) throw zorv_host::ValidationError("`limit` must be greater than or equal to 0");
}

std::string QueryOptions::repr() const {
  return "QueryOptions(limit=" + (limit ? std::to_string(*limit) : std::string("None")) + ")";
}

// The views point at string literals, so they stay valid for the program's lifetime; "?" is
// reached only for a value outside the listed members.
std::string_view to_string(FilterOperator op) noexcept {
  switch (op) {
    case FilterOperator::EQ:
      return "eq";
    case FilterOperator::NE:
      return "ne";
    case FilterOperator::GT:
      return "gt";
    case FilterOperator::LT:
      return "lt";
    case FilterOperator::GTE:
      return "gte";
    case FilterOperator::LTE:
      return "lte";
    case FilterOperator::IN:
      return "in";
    case FilterOperator::NIN:
      return "nin";
    case FilterOperator::ANY:
      return "any";
    case FilterOperator::ALL:
      return "all";
    case FilterOperator::TEXT_CONTAINS:
      return "text_contains";
  }
  return "?";
}

std::string_view to_string(FilterCondition condition) noexcept {
  switch (condition) {
    case FilterCondition::AND:
      return "and";
    case FilterCondition::OR:
      return "or";
    case FilterCondition::NOT:
      return "not";
  }
  return "?";
}

// The checks read the moved-in members and throw before construction completes; for example, IN
// with "web" gives "`value` must be a list for operator 'in', got str".
FilterClause::FilterClause(std::string key_, zorv_host::Value value_, FilterOperator op_)
    : key(std::move(key_)), value(std::move(value_)), op(op_) {
  if (takes_list(op) && !value.is_list()) {
    throw zorv_host::ValidationError("`value` must be a list for operator '" + std::string(to_string(op)) +
                                     "', got " + value.type_name());
  }
  if (op == FilterOperator::TEXT_CONTAINS && !value.is_str()) {
    throw zorv_host::ValidationError("`value` must be a str for operator 'text_contains', got " +
                                     value.type_name());
  }
}

std::string FilterClause::repr() const {
  return "FilterClause(key=" + zorv_host::repr_string(key) + ", value=" + zorv_host::repr(value) + ", op='" +
         std::string(to_string(op)) + "')";
}

// Nulls are rejected here so that repr can dereference every child without checking; an empty list
// is accepted.
QueryFilter::QueryFilter(std::vector<FilterNodePtr> filters_, FilterCondition condition_)
    : filters(std::move(filters_)), condition(condition_) {
  for (const auto& filter : filters) {
    if (!filter) throw zorv_host::ValidationError("`filters` must not contain None");
  }
}

std::string QueryFilter::repr() const {
  std::string out = "QueryFilter(filters=[";
  // A separator goes before every child but the first.
  for (std::size_t i = 0; i < filters.size(); ++i) {
    if (i) out += ", ";
    out += filters[i]->repr();
  }
  out += "], condition='";
  out += to_string(condition);
  out += "')";
  return out;
}

}  // namespace zorv_datastore::core::filters
