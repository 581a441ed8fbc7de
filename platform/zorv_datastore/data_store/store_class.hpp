#pragma once
// The store classes of the search back-ends whose native filter forms the library knows, reached by
// class name. A class translates a filter of the library into its back-end's own filter, without any
// store instance:
//
//   "ChromaDataStore"         a Chroma where-dictionary ({"entities": {"$contains": "Alice"}});
//   "ElasticsearchDataStore"  an Elasticsearch bool query ({"bool": {"filter": [...]}});
//   "RedisDataStore"          a redisvl FilterExpression object.
//
// Translation covers the comparisons (eq, ne, gt, gte, lt, lte), in_/nin, any_ and and_/or_
// conjunctions. Anything a back-end cannot express (not_, all_, text_contains, an empty conjunction,
// an empty value list, a value of the wrong kind) is NotSupportedException naming the store class.
// Keys are the library's field paths: "metadata.<field>" becomes "<field>" for Chroma and Redis,
// whose indexes are flat; Elasticsearch keeps the path and reads "id" as "_id".

#include <string_view>

#include "zorv_datastore/core/filters/schema.hpp"
#include "zorv_host/value.hpp"

namespace zorv_datastore::data_store {

class StoreClass {
 public:
  StoreClass() = default;
  StoreClass(const StoreClass&) = delete;
  StoreClass& operator=(const StoreClass&) = delete;
  virtual ~StoreClass() = default;

  virtual std::string_view name() const noexcept = 0;
  // The back-end's native form of `filter`: a dictionary, or an object for Redis.
  virtual zorv_host::Value translate_query_filter(const core::filters::FilterNode& filter) const = 0;
};

// The store class of that exact name, or null. The classes live as long as the process.
const StoreClass* find_store_class(std::string_view name) noexcept;

}  // namespace zorv_datastore::data_store
