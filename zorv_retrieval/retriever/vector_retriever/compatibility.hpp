#pragma once
// Native filters of the first-generation stores: which dialect a store speaks, which store class
// of the data-store library serves the same back-end (to translate the library's filters), and the
// conjunction of two native filters in a dialect.
//
// Three dialects are known, each tied to a store class of the data-store library:
//
//   store class name (type_name())   store class                dialect
//   "ElasticsearchVectorDataStore"   "ElasticsearchDataStore"   ELASTICSEARCH  {"bool": {"filter": [...]}}
//   "ChromaVectorDataStore"          "ChromaDataStore"          CHROMA         {"$and": [...]}
//   "RedisVectorDataStore"           "RedisDataStore"           REDIS          redisvl FilterExpression, `&`
//
// A row takes part only while its store class can be found. The store classes and redisvl's filter
// expression type are looked up once, at the first use of this layer; a package that becomes
// available later is not noticed. Nothing here changes an argument, and every call builds its own
// results.

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zorv_datastore/data_store/store_class.hpp"
#include "zorv_host/value.hpp"

namespace zorv_retrieval::retriever::vector_retriever {

using zorv_datastore::data_store::StoreClass;

// Enumeration of supported filter dialects for different datastores.
enum class FilterDialect { CHROMA, ELASTICSEARCH, REDIS };
// "chroma", "elasticsearch", "redis".
std::string_view to_string(FilterDialect dialect) noexcept;
// The dialect of that exact value; ValueError "Unsupported filter dialect: <text>" otherwise.
FilterDialect parse_filter_dialect(std::string_view text);

// A dialect, or its value as a string ("chroma" selects CHROMA).
using FilterDialectName = std::variant<FilterDialect, std::string>;

struct DatastoreInfo {
  const StoreClass* base_class;
  FilterDialect dialect;
  friend bool operator==(const DatastoreInfo&, const DatastoreInfo&) = default;
};

// First-generation store class name to a value, in the order of the table above.
template <class V>
using DatastoreMapping = std::vector<std::pair<std::string, V>>;

// The conjunction of two native filters in `dialect`. When `filter1` tests false (None, an empty
// dictionary or list, ...) the result is `filter2`, or a new empty dictionary when that is None;
// when `filter2` tests false it is `filter1`. The dialect is read only when both are present:
//   CHROMA         {"$and": [...filter1's "$and" items or filter1, filter2]}
//   ELASTICSEARCH  {"bool": filter1's bool object with `filter2` appended to its "filter" clauses}, or
//                  {"bool": {"filter": [filter1, filter2]}} when filter1 has no "bool". A bool object
//                  whose positive clauses are all "should" clauses (no "must", no "filter") also
//                  gets "minimum_should_match": 1 unless it sets one, so that its should clauses
//                  still decide which documents match once a filter clause is beside them.
//   CHROMA and ELASTICSEARCH take dictionaries only: TypeError "filter1 must be a dictionary in the
//                  chroma filter dialect, got int" (or "filter2 ...") for anything else.
//   REDIS          filter1 & filter2; ImportError "RedisVL is not installed. Please install it to use
//                  Redis filter merging." without redisvl; ValueError "Redis dialect only supports
//                  FilterExpression objects, got dict for filter1" (then "... for filter2") for a
//                  filter that is not an expression
// ValueError "Unsupported filter dialect: <text>" for a string that names no dialect.
zorv_host::Value merge_filters(const zorv_host::Value& filter1, const zorv_host::Value& filter2,
                               const FilterDialectName& dialect);

DatastoreMapping<DatastoreInfo> build_datastore_info_mapping();
DatastoreMapping<const StoreClass*> build_datastore_class_mapping();
DatastoreMapping<FilterDialect> build_datastore_dialect_mapping();

// The dialect of a first-generation store, by the exact name its class reports (`type_name()`); a
// subclass with another name has none. ValueError "Unsupported datastore type: <name>" otherwise.
FilterDialect get_filter_dialect(const zorv_host::Object& datastore);

}  // namespace zorv_retrieval::retriever::vector_retriever

template <>
struct fmt::formatter<zorv_retrieval::retriever::vector_retriever::FilterDialect>
    : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(zorv_retrieval::retriever::vector_retriever::FilterDialect dialect, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(to_string(dialect), ctx);
  }
};
