/*
 * Translates a library filter tree into the native filter form of each search back-end. The
 * recursive `translate` walker sends leaf clauses and and/or groups to a dialect object, and each
 * dialect supplies `clause`, `join` and `refuse`. The base `Dialect` holds the store name that
 * goes into errors and the flattening of metadata keys. Each store class builds a fresh dialect
 * for every call and wraps the result in a host `Value`, and `find_store_class` returns
 * function-local static instances by exact name.
 */
#include "zorv_datastore/data_store/store_class.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "redisvl/query/filter.hpp"
#include "zorv_datastore/data_store/exceptions.hpp"

namespace zorv_datastore::data_store {
namespace {

using core::filters::FilterClause;
using core::filters::FilterCondition;
using core::filters::FilterNode;
using core::filters::FilterOperator;
using core::filters::QueryFilter;
using zorv_host::Json;
using zorv_host::Value;

constexpr std::string_view kMetadataPrefix = "metadata.";

// Walks a filter tree, handing clauses and conjunctions to the dialect `D`.
template <class D>
typename D::Node translate(const D& dialect, const FilterNode& node) {
  // Clauses go straight to the dialect. Any node that is neither a clause nor a `QueryFilter` is
  // refused by its type name, and because `refuse` never returns, the lines after it can rely on
  // `group` being non-null.
  if (const auto* clause = dynamic_cast<const FilterClause*>(&node)) return dialect.clause(*clause);
  const auto* group = dynamic_cast<const QueryFilter*>(&node);
  if (!group) dialect.refuse("Filter of type " + node.type_name());
  if (group->condition == FilterCondition::NOT) dialect.refuse("Filter condition not");
  // Refusing empty groups here means every `join` gets at least one part, and `RedisDialect::join`
  // depends on that when it reads `parts.front()` without a check.
  if (group->filters.empty()) dialect.refuse("An empty filter conjunction");
  std::vector<typename D::Node> parts;
  parts.reserve(group->filters.size());
  // Children are translated depth-first in their original order, so the recursion goes as deep as
  // the filter tree.
  for (const auto& child : group->filters) parts.push_back(translate(dialect, *child));
  return dialect.join(group->condition, std::move(parts));
}

class Dialect {
 public:
  // Only a view is stored, and each subclass passes a string literal, so the view lives as long as
  // the process.
  explicit Dialect(std::string_view store) : store_(store) {}
  [[noreturn]] void refuse(const std::string& feature) const {
    throw NotSupportedException(feature, std::string(store_));
  }
  [[noreturn]] void refuse(FilterOperator op) const {
    refuse("Filter operator " + std::string(core::filters::to_string(op)));
  }
  // Returns the clause's list by reference, and an empty list throws with a message naming the
  // operator.
  const zorv_host::List& values_of(const FilterClause& clause) const {
    const auto& values = clause.value.as_list();
    if (values.empty())
      refuse("Filter operator " + std::string(core::filters::to_string(clause.op)) + " with no values");
    return values;
  }
  // "metadata.<field>" as "<field>"; other keys name no metadata field of a flat index.
  std::string flat_field(const std::string& key) const {
    // The length check keeps a bare "metadata." from becoming an empty field. "metadata.color"
    // gives "color", while "metadata." falls through and is returned as it is.
    if (key.size() > kMetadataPrefix.size() && key.starts_with(kMetadataPrefix)) {
      return key.substr(kMetadataPrefix.size());
    }
    // These exact keys are refused, and any other key without the prefix passes through unchanged,
    // so "color" stays "color".
    if (key == "id" || key == "_id" || key == "content" || key == "metadata")
      refuse("Filter on '" + key + "'");
    return key;
  }

 private:
  std::string_view store_;
};

class ChromaDialect : public Dialect {
 public:
  using Node = Json;
  ChromaDialect() : Dialect("ChromaDataStore") {}

  Json clause(const FilterClause& c) const {
    const std::string field = flat_field(c.key);
    // Builds `{field: {op: value}}`. For example, eq 2020 on "metadata.year" gives `{"year":
    // {"$eq": 2020}}`.
    auto test = [&](const char* op, const Json& value) { return Json{{field, Json{{op, value}}}}; };
    switch (c.op) {
      case FilterOperator::EQ:
        return test("$eq", c.value.to_json());
      case FilterOperator::NE:
        return test("$ne", c.value.to_json());
      case FilterOperator::GT:
        return test("$gt", c.value.to_json());
      case FilterOperator::GTE:
        return test("$gte", c.value.to_json());
      case FilterOperator::LT:
        return test("$lt", c.value.to_json());
      case FilterOperator::LTE:
        return test("$lte", c.value.to_json());
      case FilterOperator::IN:
        // Going through `values_of` means an empty list throws instead of producing an empty
        // `$in`.
        return test("$in", Value(values_of(c)).to_json());
      case FilterOperator::NIN:
        return test("$nin", Value(values_of(c)).to_json());
      case FilterOperator::ANY: {
        std::vector<Json> parts;
        for (const auto& value : values_of(c)) parts.push_back(test("$contains", value.to_json()));
        // Produces one `$contains` per value, joined by `$or`. The values ["a","b"] give `{"$or":
        // [{f: {"$contains": "a"}}, {f: {"$contains": "b"}}]}`, while a single value returns its
        // test without the `$or`.
        return parts.size() == 1 ? parts.front() : Json{{"$or", parts}};
      }
      default:
        refuse(c.op);
    }
  }
  Json join(FilterCondition condition, std::vector<Json> parts) const {
    // A group with one part collapses to that part whatever its condition, so `and_(x)` becomes
    // just `x`.
    if (parts.size() == 1) return std::move(parts.front());
    return Json{{condition == FilterCondition::AND ? "$and" : "$or", std::move(parts)}};
  }
};

class ElasticsearchDialect : public Dialect {
 public:
  using Node = Json;
  ElasticsearchDialect() : Dialect("ElasticsearchDataStore") {}

  Json clause(const FilterClause& c) const {
    // Keys are not flattened here. Full paths such as "metadata.color" stay as they are, and only
    // "id" is renamed to "_id".
    const std::string field = c.key == "id" ? "_id" : c.key;
    auto range = [&](const char* op) { return Json{{"range", {{field, {{op, c.value.to_json()}}}}}}; };
    auto must_not = [](Json inner) {
      return Json{{"bool", {{"must_not", Json::array({std::move(inner)})}}}};
    };
    switch (c.op) {
      case FilterOperator::EQ:
        return Json{{"term", {{field, c.value.to_json()}}}};
      case FilterOperator::NE:
        return must_not(Json{{"term", {{field, c.value.to_json()}}}});
      case FilterOperator::GT:
        return range("gt");
      case FilterOperator::GTE:
        return range("gte");
      case FilterOperator::LT:
        return range("lt");
      case FilterOperator::LTE:
        return range("lte");
      case FilterOperator::IN:
      // Both operators become one `terms` query, which matches a document holding any of the
      // listed values.
      case FilterOperator::ANY:
        return Json{{"terms", {{field, Value(values_of(c)).to_json()}}}};
      case FilterOperator::NIN:
        return must_not(Json{{"terms", {{field, Value(values_of(c)).to_json()}}}});
      default:
        refuse(c.op);
    }
  }
  Json join(FilterCondition condition, std::vector<Json> parts) const {
    if (condition == FilterCondition::AND) return Json{{"bool", {{"filter", std::move(parts)}}}};
    // OR uses `should` with `minimum_should_match` set to 1, so at least one part has to match.
    return Json{{"bool", {{"should", std::move(parts)}, {"minimum_should_match", 1}}}};
  }
  // The top of a translation is always a bool query.
  static Json as_bool_query(Json node) {
    // Any object with a single "bool" key, including the `must_not` wrapper made for ne/nin,
    // passes through unchanged. A bare leaf such as `{"term": ...}` goes into a one-element
    // `filter` array.
    if (node.is_object() && node.size() == 1 && node.contains("bool")) return node;
    return Json{{"bool", {{"filter", Json::array({std::move(node)})}}}};
  }
};

class RedisDialect : public Dialect {
 public:
  using Node = redisvl::query::filter::FilterExpression;
  RedisDialect() : Dialect("RedisDataStore") {}

  Node clause(const FilterClause& c) const {
    using redisvl::query::filter::Num;
    using redisvl::query::filter::Tag;
    const std::string field = flat_field(c.key);
    switch (c.op) {
      case FilterOperator::EQ:
      case FilterOperator::NE: {
        const bool equal = c.op == FilterOperator::EQ;
        // A string value compares as a Tag and anything else has to be numeric. For example, eq
        // "red" gives `Tag(f) == "red"` and eq 3 gives `Num(f) == 3.0`.
        if (c.value.is_str()) return equal ? Tag(field) == c.value.as_str() : Tag(field) != c.value.as_str();
        const double n = number(c);
        return equal ? Num(field) == n : Num(field) != n;
      }
      case FilterOperator::GT:
        return Num(field) > number(c);
      case FilterOperator::GTE:
        return Num(field) >= number(c);
      case FilterOperator::LT:
        return Num(field) < number(c);
      case FilterOperator::LTE:
        return Num(field) <= number(c);
      case FilterOperator::IN:
      case FilterOperator::ANY:
        return Tag(field) == strings(c);
      case FilterOperator::NIN:
        return Tag(field) != strings(c);
      default:
        refuse(c.op);
    }
  }
  Node join(FilterCondition condition, std::vector<Node> parts) const {
    // This is a left fold. Parts a, b, c under AND give `(a & b) & c`.
    Node joined = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) {
      joined = condition == FilterCondition::AND ? joined & parts[i] : joined | parts[i];
    }
    return joined;
  }

 private:
  double number(const FilterClause& c) const {
    // Any non-number throws with its type name, and numbers are read as double through `as_float`.
    if (!c.value.is_number()) refuse("A " + c.value.type_name() + " value in a numeric filter");
    return c.value.as_float();
  }
  std::vector<std::string> strings(const FilterClause& c) const {
    std::vector<std::string> out;
    for (const auto& value : values_of(c)) {
      // The first non-string value throws, so a tag list is either all strings or refused.
      if (!value.is_str()) refuse("A " + value.type_name() + " value in a tag filter");
      out.push_back(value.as_str());
    }
    return out;
  }
};

class ChromaDataStore final : public StoreClass {
 public:
  std::string_view name() const noexcept override { return "ChromaDataStore"; }
  Value translate_query_filter(const FilterNode& filter) const override {
    // Dialects hold nothing that changes, so a temporary is built for each call.
    return Value::from_json(translate(ChromaDialect(), filter));
  }
};

class ElasticsearchDataStore final : public StoreClass {
 public:
  std::string_view name() const noexcept override { return "ElasticsearchDataStore"; }
  Value translate_query_filter(const FilterNode& filter) const override {
    return Value::from_json(ElasticsearchDialect::as_bool_query(translate(ElasticsearchDialect(), filter)));
  }
};

class RedisDataStore final : public StoreClass {
 public:
  std::string_view name() const noexcept override { return "RedisDataStore"; }
  Value translate_query_filter(const FilterNode& filter) const override {
    // The Redis result stays a shared expression object and is never turned into JSON.
    return Value(
        std::make_shared<redisvl::query::filter::FilterExpression>(translate(RedisDialect(), filter)));
  }
};

}  // namespace

// Each instance is built once on the first call, and C++ static-local rules cover concurrent first
// calls. The name must match exactly, and an unknown name returns nullptr.
const StoreClass* find_store_class(std::string_view name) noexcept {
  static const ElasticsearchDataStore elasticsearch;
  static const ChromaDataStore chroma;
  static const RedisDataStore redis;
  for (const StoreClass* store :
       {static_cast<const StoreClass*>(&elasticsearch), static_cast<const StoreClass*>(&chroma),
        static_cast<const StoreClass*>(&redis)}) {
    if (store->name() == name) return store;
  }
  return nullptr;
}

}  // namespace zorv_datastore::data_store
