/*
 * Builds filter nodes for queries. Each comparison builder moves its key and value into a new
 * FilterClause with one fixed operator. The list builders store their List as the clause value,
 * which is the form matches_clause requires for IN, NIN, ANY and ALL. and_ and or_ make two-child
 * groups and not_ a one-child group; larger groups come from nesting them or from building
 * QueryFilter directly.
 */
#include "zorv_datastore/core/filters.hpp"

#include <utility>

namespace zorv_datastore::core::filters {

namespace {

// Shared by every clause builder, so each builder differs only in its operator; key and value are
// moved, not copied.
std::shared_ptr<FilterClause> clause(std::string key, zorv_host::Value value, FilterOperator op) {
  return std::make_shared<FilterClause>(std::move(key), std::move(value), op);
}

}  // namespace

std::shared_ptr<FilterClause> eq(std::string key, zorv_host::Value value) {
  return clause(std::move(key), std::move(value), FilterOperator::EQ);
}
std::shared_ptr<FilterClause> ne(std::string key, zorv_host::Value value) {
  return clause(std::move(key), std::move(value), FilterOperator::NE);
}
std::shared_ptr<FilterClause> gt(std::string key, zorv_host::Value value) {
  return clause(std::move(key), std::move(value), FilterOperator::GT);
}
std::shared_ptr<FilterClause> gte(std::string key, zorv_host::Value value) {
  return clause(std::move(key), std::move(value), FilterOperator::GTE);
}
std::shared_ptr<FilterClause> lt(std::string key, zorv_host::Value value) {
  return clause(std::move(key), std::move(value), FilterOperator::LT);
}
std::shared_ptr<FilterClause> lte(std::string key, zorv_host::Value value) {
  return clause(std::move(key), std::move(value), FilterOperator::LTE);
}
// The List converts to the clause's Value. An empty list makes IN match nothing and NIN match
// every present field.
std::shared_ptr<FilterClause> in_(std::string key, zorv_host::List values) {
  return clause(std::move(key), std::move(values), FilterOperator::IN);
}
std::shared_ptr<FilterClause> nin(std::string key, zorv_host::List values) {
  return clause(std::move(key), std::move(values), FilterOperator::NIN);
}
std::shared_ptr<FilterClause> any_(std::string key, zorv_host::List values) {
  return clause(std::move(key), std::move(values), FilterOperator::ANY);
}
std::shared_ptr<FilterClause> all_(std::string key, zorv_host::List values) {
  return clause(std::move(key), std::move(values), FilterOperator::ALL);
}
// Children are shared pointers, so one node may sit in several groups, as the tests do with yes.
std::shared_ptr<QueryFilter> and_(FilterNodePtr a, FilterNodePtr b) {
  return std::make_shared<QueryFilter>(std::vector<FilterNodePtr>{std::move(a), std::move(b)},
                                       FilterCondition::AND);
}
std::shared_ptr<QueryFilter> or_(FilterNodePtr a, FilterNodePtr b) {
  return std::make_shared<QueryFilter>(std::vector<FilterNodePtr>{std::move(a), std::move(b)},
                                       FilterCondition::OR);
}
// With a single child, NOT is plain negation of that child.
std::shared_ptr<QueryFilter> not_(FilterNodePtr a) {
  return std::make_shared<QueryFilter>(std::vector<FilterNodePtr>{std::move(a)}, FilterCondition::NOT);
}

}  // namespace zorv_datastore::core::filters
