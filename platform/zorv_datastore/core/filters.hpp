#pragma once
// Builders of filters.

#include "zorv_datastore/core/filters/schema.hpp"

namespace zorv_datastore::core::filters {

std::shared_ptr<FilterClause> eq(std::string key, zorv_host::Value value);
std::shared_ptr<FilterClause> ne(std::string key, zorv_host::Value value);
std::shared_ptr<FilterClause> gt(std::string key, zorv_host::Value value);
std::shared_ptr<FilterClause> gte(std::string key, zorv_host::Value value);
std::shared_ptr<FilterClause> lt(std::string key, zorv_host::Value value);
std::shared_ptr<FilterClause> lte(std::string key, zorv_host::Value value);
// The field's value is one of `values`.
std::shared_ptr<FilterClause> in_(std::string key, zorv_host::List values);
std::shared_ptr<FilterClause> nin(std::string key, zorv_host::List values);
// The field (a list) holds at least one of `values`.
std::shared_ptr<FilterClause> any_(std::string key, zorv_host::List values);
// The field (a list) holds every one of `values`.
std::shared_ptr<FilterClause> all_(std::string key, zorv_host::List values);
std::shared_ptr<QueryFilter> and_(FilterNodePtr a, FilterNodePtr b);
std::shared_ptr<QueryFilter> or_(FilterNodePtr a, FilterNodePtr b);
std::shared_ptr<QueryFilter> not_(FilterNodePtr a);

}  // namespace zorv_datastore::core::filters
