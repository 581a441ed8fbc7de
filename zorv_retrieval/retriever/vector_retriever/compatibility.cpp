/*
 * Finds out once which store classes of the data store library exist and, from a fixed three-row
 * table, maps first-generation store names to a store class and a filter dialect. It also merges
 * two native filters in a dialect. loaded_names returns a cached lookup unless a test override is
 * active. ScopedAbsentNames installs a copy of the current names with some entries cleared, and
 * restores the previous pointer when it is destroyed, so overrides nest. Every mapping and
 * get_filter_dialect derives from build_datastore_info_mapping, so a cleared class drops out of
 * all of them at once.
 */
#include "zorv_retrieval/retriever/vector_retriever/compatibility.hpp"

#include <array>
#include <memory>

#include <fmt/format.h>

#include "redisvl/query/filter.hpp"
#include "zorv_host/errors.hpp"
#include "zorv_retrieval/retriever/vector_retriever/compatibility_testing.hpp"

namespace zorv_retrieval::retriever::vector_retriever {
namespace {

using redisvl::query::filter::FilterExpression;
using zorv_host::Dict;
using zorv_host::List;
using zorv_host::Value;

// What the layer found when it was first used.
struct LoadedNames {
  bool filter_expression = false;  // redisvl's filter expression type
  // Null when find_store_class found no such class; the table row that points here is then left
  // out of every mapping.
  const StoreClass* elasticsearch_data_store = nullptr;
  const StoreClass* chroma_data_store = nullptr;
  const StoreClass* redis_data_store = nullptr;
};

// Looks up each store class by its exact name. filter_expression is set unconditionally, so only
// an override can turn it off.
LoadedNames resolve_names() {
  LoadedNames names;
  // The redisvl stand-in is linked into every build of this library.
  names.filter_expression = true;
  names.elasticsearch_data_store = zorv_datastore::data_store::find_store_class("ElasticsearchDataStore");
  names.chroma_data_store = zorv_datastore::data_store::find_store_class("ChromaDataStore");
  names.redis_data_store = zorv_datastore::data_store::find_store_class("RedisDataStore");
  return names;
}

// The innermost override of the tests, if any.
const LoadedNames* active_override = nullptr;

// An active override wins. Otherwise the static is initialized by the first call that finds no
// override, and it is never refreshed afterwards.
const LoadedNames& loaded_names() {
  if (active_override) return *active_override;
  static const LoadedNames names = resolve_names();
  return names;
}

struct Row {
  std::string_view name;
  // A pointer to a member, so one table can select whichever LoadedNames field holds this row's
  // class.
  const StoreClass* LoadedNames::*store_class;
  FilterDialect dialect;
};

// The order of these rows fixes the order of every mapping built below: Elasticsearch, then
// Chroma, then Redis.
constexpr std::array<Row, 3> kSupportTable{{
    {"ElasticsearchVectorDataStore", &LoadedNames::elasticsearch_data_store, FilterDialect::ELASTICSEARCH},
    {"ChromaVectorDataStore", &LoadedNames::chroma_data_store, FilterDialect::CHROMA},
    {"RedisVectorDataStore", &LoadedNames::redis_data_store, FilterDialect::REDIS},
}};

// A native Chroma or Elasticsearch filter is a dictionary; anything else would be merged into a
// clause the store cannot read.
void require_dictionary(const Value& filter, const char* name, FilterDialect dialect) {
  // The message names the offending type as the Value reports it, for example "int", "list" or
  // "FilterExpression".
  if (!filter.is_dict()) {
    throw zorv_host::TypeError(fmt::format("{} must be a dictionary in the {} filter dialect, got {}", name,
                                           dialect, filter.type_name()));
  }
}

// The number of clauses under a bool query's `occurrence`: a list holds one per item, a single
// clause counts one, and an absent entry none.
std::size_t clause_count(const Dict& bool_query, std::string_view occurrence) {
  // None counts like an absent entry. For example, {"should": [a, b]} counts 2, and {"should": a}
  // counts 1.
  const Value* clauses = bool_query.find(occurrence);
  if (!clauses || clauses->is_none()) return 0;
  if (clauses->is_list()) return clauses->as_list().size();
  return 1;
}

Value merge_chroma_filters(const Value& filter1, const Value& filter2) {
  require_dictionary(filter1, "filter1", FilterDialect::CHROMA);
  require_dictionary(filter2, "filter2", FilterDialect::CHROMA);
  // Only filter1's "$and" survives. Any other top-level key of filter1 is dropped from the result.
  if (const Value* conjunction = filter1.as_dict().find("$and")) {
    if (!conjunction->is_list()) {
      throw zorv_host::TypeError("the \"$and\" entry of a Chroma filter must be a list, got " +
                                 conjunction->type_name());
    }
    // Copied, so filter1 is left unchanged. filter2 is appended whole, so a "$and" of its own
    // stays nested as one item.
    List items = conjunction->as_list();
    items.push_back(filter2);
    return Dict{{"$and", std::move(items)}};
  }
  return Dict{{"$and", List{filter1, filter2}}};
}

Value merge_elasticsearch_filters(const Value& filter1, const Value& filter2) {
  require_dictionary(filter1, "filter1", FilterDialect::ELASTICSEARCH);
  require_dictionary(filter2, "filter2", FilterDialect::ELASTICSEARCH);
  // Only the "bool" object is carried over. Sibling keys such as "size" are dropped.
  if (const Value* bool_query = filter1.as_dict().find("bool")) {
    if (!bool_query->is_dict()) {
      throw zorv_host::TypeError("the \"bool\" entry of an Elasticsearch filter must be a dictionary, got " +
                                 bool_query->type_name());
    }
    // A copy, so filter1 is left unchanged.
    Dict merged = bool_query->as_dict();
    // A bool query whose only positive clauses are "should" clauses needs one of them to match;
    // once a filter clause is beside them they only score, unless at least one is required.
    const bool should_decides = clause_count(merged, "should") > 0 && clause_count(merged, "must") == 0 &&
                                clause_count(merged, "filter") == 0;
    // A minimum_should_match that filter1 already sets is kept as given, even if it is 0.
    if (should_decides && !merged.contains("minimum_should_match")) merged.set("minimum_should_match", 1);
    // A None "filter" entry is replaced by a fresh list, just like an absent one.
    if (Value* clauses = merged.find("filter"); clauses && !clauses->is_none()) {
      if (clauses->is_list()) {
        clauses->as_list().push_back(filter2);
      } else {
        // A single clause (a dictionary or a query string) is kept whole beside the new one.
        *clauses = List{*clauses, filter2};
      }
    } else {
      merged.set("filter", List{filter2});
    }
    return Dict{{"bool", std::move(merged)}};
  }
  // Without a bool query, both filters become filter clauses of a new one, so neither contributes
  // to scoring.
  return Dict{{"bool", Dict{{"filter", List{filter1, filter2}}}}};
}

// Both operands must be FilterExpression values. The result is a new expression built with the
// library's & operator.
Value merge_redis_filters(const Value& filter1, const Value& filter2) {
  // This is checked before the operand types, so without redisvl even valid expressions fail with
  // ImportError.
  if (!loaded_names().filter_expression) {
    throw zorv_host::ImportError("RedisVL is not installed. Please install it to use Redis filter merging.");
  }
  if (!filter1.is<FilterExpression>()) {
    throw zorv_host::ValueError("Redis dialect only supports FilterExpression objects, got dict for filter1");
  }
  if (!filter2.is<FilterExpression>()) {
    throw zorv_host::ValueError("Redis dialect only supports FilterExpression objects, got dict for filter2");
  }
  return Value(
      std::make_shared<FilterExpression>(*filter1.as<FilterExpression>() & *filter2.as<FilterExpression>()));
}

}  // namespace

std::string_view to_string(FilterDialect dialect) noexcept {
  switch (dialect) {
    case FilterDialect::CHROMA:
      return "chroma";
    case FilterDialect::ELASTICSEARCH:
      return "elasticsearch";
    case FilterDialect::REDIS:
      return "redis";
  }
  // Reached only for a value outside the enumeration.
  return "?";
}

// The match is exact and case-sensitive, so "Chroma" is rejected.
FilterDialect parse_filter_dialect(std::string_view text) {
  for (auto dialect : {FilterDialect::CHROMA, FilterDialect::ELASTICSEARCH, FilterDialect::REDIS}) {
    if (to_string(dialect) == text) return dialect;
  }
  throw zorv_host::ValueError("Unsupported filter dialect: " + std::string(text));
}

Value merge_filters(const Value& filter1, const Value& filter2, const FilterDialectName& dialect) {
  // Truthiness decides, not only None. For example, filter1 = [] with filter2 = f returns f, and
  // filter1 = None with filter2 = None returns a new {}. A falsy filter2 other than None, such as
  // [], is returned as it is.
  if (!zorv_host::truthy(filter1)) return filter2.is_none() ? Value(Dict{}) : filter2;
  if (!zorv_host::truthy(filter2)) return filter1;
  // The dialect is resolved only here, so an unknown name goes unnoticed whenever one filter is
  // falsy.
  const FilterDialect chosen = std::holds_alternative<FilterDialect>(dialect)
                                   ? std::get<FilterDialect>(dialect)
                                   : parse_filter_dialect(std::get<std::string>(dialect));
  switch (chosen) {
    case FilterDialect::CHROMA:
      return merge_chroma_filters(filter1, filter2);
    case FilterDialect::ELASTICSEARCH:
      return merge_elasticsearch_filters(filter1, filter2);
    case FilterDialect::REDIS:
      return merge_redis_filters(filter1, filter2);
  }
  // Reached only for a value outside the enumeration.
  throw zorv_host::ValueError("Unsupported filter dialect: " + std::to_string(static_cast<int>(chosen)));
}

DatastoreMapping<DatastoreInfo> build_datastore_info_mapping() {
  const LoadedNames& names = loaded_names();
  DatastoreMapping<DatastoreInfo> mapping;
  for (const Row& row : kSupportTable) {
    // A row whose class pointer is null is skipped. With ChromaDataStore absent, the result holds
    // Elasticsearch then Redis.
    if (const StoreClass* store_class = names.*row.store_class) {
      mapping.emplace_back(std::string(row.name), DatastoreInfo{store_class, row.dialect});
    }
  }
  return mapping;
}

DatastoreMapping<const StoreClass*> build_datastore_class_mapping() {
  DatastoreMapping<const StoreClass*> mapping;
  // Built fresh on each call, so callers may modify the result freely.
  for (auto& [name, info] : build_datastore_info_mapping())
    mapping.emplace_back(std::move(name), info.base_class);
  return mapping;
}

DatastoreMapping<FilterDialect> build_datastore_dialect_mapping() {
  DatastoreMapping<FilterDialect> mapping;
  for (auto& [name, info] : build_datastore_info_mapping())
    mapping.emplace_back(std::move(name), info.dialect);
  return mapping;
}

FilterDialect get_filter_dialect(const zorv_host::Object& datastore) {
  const std::string name = datastore.type_name();
  // A linear scan of a freshly built mapping, matching the name exactly. A subclass reporting
  // another name, or a store whose class is absent, matches nothing.
  for (const auto& [known, dialect] : build_datastore_dialect_mapping()) {
    if (known == name) return dialect;
  }
  throw zorv_host::ValueError("Unsupported datastore type: " + name);
}

// ---- testing overrides ----

struct testing::ScopedAbsentNames::State {
  // The override's own copy of the names, which active_override points to while this scope is
  // alive.
  LoadedNames names;
  // The override that was active before, possibly null, which is restored on destruction.
  const LoadedNames* previous;
};

testing::ScopedAbsentNames::ScopedAbsentNames(std::initializer_list<std::string_view> absent)
    : state_(std::make_unique<State>(State{loaded_names(), active_override})) {
  LoadedNames& names = state_->names;
  for (std::string_view name : absent) {
    if (name == "redisvl") {
      names.filter_expression = false;
    } else if (name == "zorv_datastore.data_store") {
      // Naming the whole module clears all three store classes at once.
      names.elasticsearch_data_store = names.chroma_data_store = names.redis_data_store = nullptr;
    } else if (name == "ElasticsearchDataStore") {
      names.elasticsearch_data_store = nullptr;
    } else if (name == "ChromaDataStore") {
      names.chroma_data_store = nullptr;
    } else if (name == "RedisDataStore") {
      names.redis_data_store = nullptr;
    } else {
      // The exception is thrown before active_override is set, so the enclosing override stays in
      // effect.
      throw zorv_host::ValueError("unknown name to make absent: " + std::string(name));
    }
  }
  active_override = &state_->names;
}

// Restoring the saved pointer is correct only when scopes end in reverse order of construction, as
// scoped locals do.
testing::ScopedAbsentNames::~ScopedAbsentNames() { active_override = state_->previous; }

}  // namespace zorv_retrieval::retriever::vector_retriever
