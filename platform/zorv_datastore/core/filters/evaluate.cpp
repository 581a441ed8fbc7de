/*
 * Decides whether one chunk satisfies a filter tree. matches walks the tree, sends each
 * FilterClause to matches_clause and combines a QueryFilter's child results by its condition.
 * matches_clause resolves the clause key to a Field that points into the chunk without copying. It
 * then applies the operator through equal_field, order, in_list or array_holds. Every numeric
 * comparison goes through Number and compare_numbers, so two integers never pass through double,
 * and mixed integer-float pairs go to zorv_host::compare_numbers.
 */
#include "zorv_datastore/core/filters/evaluate.hpp"

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "zorv_host/errors.hpp"

namespace zorv_datastore::core::filters {

namespace {

using zorv_host::Json;
using zorv_host::Value;

// A resolved field: a string of the chunk itself (id, content) or a JSON node of its metadata.
struct Field {
  // resolve sets exactly one of these. Both point into the chunk, so a Field must not outlive it.
  const std::string* text = nullptr;
  const Json* json = nullptr;

  // Gives the id or content string, or a JSON string node's text. It returns null for every other
  // JSON kind, so string operators fail on numbers, booleans, arrays and objects.
  const std::string* as_string() const {
    if (text) return text;
    return json->is_string() ? json->get_ptr<const std::string*>() : nullptr;
  }
};

constexpr std::string_view kMetadataPrefix = "metadata.";

// id, _id, content and metadata are checked before any path walk, so "metadata.id" reads the
// metadata entry id. Each walk step needs an object holding the next segment: "metadata.source.x"
// fails because source is a string, and array elements cannot be reached.
std::optional<Field> resolve(std::string_view key, const zorv_core::schema::Chunk& chunk) {
  if (key == "id" || key == "_id") return Field{&chunk.id, nullptr};
  if (key == "content") return Field{&chunk.content, nullptr};
  if (key == "metadata") return Field{nullptr, &chunk.metadata};
  std::string_view path = key.starts_with(kMetadataPrefix) ? key.substr(kMetadataPrefix.size()) : key;
  const Json* node = &chunk.metadata;
  // For "nested.level", part is nested, node moves into it and the rest becomes level. That part
  // has no dot, so it is the whole remainder and the loop stops on its node.
  while (true) {
    auto dot = path.find('.');
    std::string_view part = path.substr(0, dot);
    if (!node->is_object()) return std::nullopt;
    auto it = node->find(part);
    if (it == node->end()) return std::nullopt;
    node = &*it;
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return Field{nullptr, node};
}

// A number of either kind, integers kept exact: JSON integers beyond the signed range stay
// unsigned. Comparisons between kinds are exact, as the host's are.
struct Number {
  // kind tells which of i, u and d holds the value; the other two stay zero.
  enum class Kind { kInt, kUnsigned, kFloat } kind;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0.0;
};

std::optional<Number> json_number(const Json& json) {
  switch (json.type()) {
    case Json::value_t::number_integer:
      return Number{Number::Kind::kInt, json.get<std::int64_t>()};
    // An unsigned node that fits int64 becomes kInt, so kUnsigned only holds values above
    // INT64_MAX, which the last rule of compare_numbers relies on.
    case Json::value_t::number_unsigned: {
      auto v = json.get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(INT64_MAX)) return Number{Number::Kind::kInt, static_cast<std::int64_t>(v)};
      return Number{Number::Kind::kUnsigned, 0, v};
    }
    case Json::value_t::number_float:
      return Number{Number::Kind::kFloat, 0, 0, json.get<double>()};
    default:
      return std::nullopt;
  }
}

std::optional<Number> value_number(const Value& value) {
  if (value.is_int()) return Number{Number::Kind::kInt, value.as_int()};
  if (value.is_float()) return Number{Number::Kind::kFloat, 0, 0, value.as_float()};
  return std::nullopt;
}

template <class T>
int three_way(T a, T b) {
  // Uses comparisons rather than subtraction, so three_way(INT64_MIN, 1) gives -1 without
  // overflow.
  return (a > b) - (a < b);
}

// -1, 0 or 1; nullopt when the two are not ordered (NaN).
std::optional<int> compare_numbers(const Number& a, const Number& b) {
  using Kind = Number::Kind;
  // With a float on the right, an integer on the left goes to the host comparison, and two floats
  // compare directly unless either is NaN.
  if (b.kind == Kind::kFloat) {
    switch (a.kind) {
      case Kind::kInt:
        return zorv_host::compare_numbers(a.i, b.d);
      case Kind::kUnsigned:
        return zorv_host::compare_numbers(a.u, b.d);
      case Kind::kFloat:
        if (std::isnan(a.d) || std::isnan(b.d)) return std::nullopt;
        return three_way(a.d, b.d);
    }
  }
  // With a float on the left and an integer on the right, swapping puts the float on the right,
  // handled above, and negating restores the order; no further swap can follow.
  if (a.kind == Kind::kFloat) {
    auto reversed = compare_numbers(b, a);
    if (reversed) return -*reversed;
    return std::nullopt;
  }
  // Two integers: an unsigned one lies above every signed one.
  if (a.kind == Kind::kInt && b.kind == Kind::kInt) return three_way(a.i, b.i);
  if (a.kind == Kind::kUnsigned && b.kind == Kind::kUnsigned) return three_way(a.u, b.u);
  // Exactly one side is unsigned here: 18446744073709551615 (kUnsigned) against INT64_MAX (kInt)
  // gives 1.
  return a.kind == Kind::kUnsigned ? 1 : -1;
}

// Declared ahead because equal_field calls it before its definition.
bool equal_json(const Value& value, const Json& json);

bool equal_field(const Value& value, const Field& field) {
  if (field.text) return value.is_str() && value.as_str() == *field.text;
  return equal_json(value, *field.json);
}

bool equal_json(const Value& value, const Json& json) {
  // Each host kind matches only its JSON counterpart. Booleans are tested before numbers, and
  // json_number rejects JSON booleans, so a boolean never equals a number.
  if (value.is_none()) return json.is_null();
  if (value.is_bool()) return json.is_boolean() && json.get<bool>() == value.as_bool();
  if (auto a = value_number(value)) {
    auto b = json_number(json);
    if (!b) return false;
    // Equal only when the pair is ordered and the order is 0, so a NaN on either side is never
    // equal.
    auto order = compare_numbers(*b, *a);
    return order && *order == 0;
  }
  if (value.is_str()) return json.is_string() && *json.get_ptr<const std::string*>() == value.as_str();
  if (value.is_list()) {
    const auto& list = value.as_list();
    // Same length and pairwise equal in order, so [a, b] does not equal [b, a].
    if (!json.is_array() || json.size() != list.size()) return false;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!equal_json(list[i], json[i])) return false;
    }
    return true;
  }
  if (value.is_dict()) {
    const auto& dict = value.as_dict();
    // Equal sizes plus every host key found with an equal value mean both sides hold exactly the
    // same keys.
    if (!json.is_object() || json.size() != dict.size()) return false;
    for (const auto& [k, v] : dict) {
      auto it = json.find(k);
      if (it == json.end() || !equal_json(v, *it)) return false;
    }
    return true;
  }
  return false;  // host objects have no stored form
}

// The field's order relative to the value: -1, 0 or 1; nullopt when they are not both numbers or
// both strings.
std::optional<int> order(const Field& field, const Value& value) {
  // A numeric value orders only a numeric JSON field; id and content are text and give nullopt.
  if (auto b = value_number(value)) {
    if (field.text) return std::nullopt;
    auto a = json_number(*field.json);
    if (!a) return std::nullopt;
    return compare_numbers(*a, *b);
  }
  if (value.is_str()) {
    const std::string* text = field.as_string();
    if (!text) return std::nullopt;
    // compare may return any magnitude, so its sign is reduced to -1, 0 or 1.
    int c = text->compare(value.as_str());
    return (c > 0) - (c < 0);
  }
  return std::nullopt;
}

// Linear scan: an empty list holds nothing, so IN with [] never matches and NIN with [] matches
// every present field.
bool in_list(const Field& field, const zorv_host::List& values) {
  for (const auto& v : values) {
    if (equal_field(v, field)) return true;
  }
  return false;
}

bool array_holds(const Json& array, const Value& value) {
  for (const auto& item : array) {
    if (equal_json(value, item)) return true;
  }
  return false;
}

bool matches_clause(const FilterClause& clause, const zorv_core::schema::Chunk& chunk) {
  auto field = resolve(clause.key, chunk);
  // A missing field fails every operator except NE and NIN, so EQ with None matches a JSON null
  // but never an absent key.
  if (!field) return clause.op == FilterOperator::NE || clause.op == FilterOperator::NIN;
  switch (clause.op) {
    case FilterOperator::EQ:
      return equal_field(clause.value, *field);
    case FilterOperator::NE:
      return !equal_field(clause.value, *field);
    case FilterOperator::GT: {
      auto o = order(*field, clause.value);
      return o && *o > 0;
    }
    case FilterOperator::GTE: {
      auto o = order(*field, clause.value);
      return o && *o >= 0;
    }
    case FilterOperator::LT: {
      auto o = order(*field, clause.value);
      return o && *o < 0;
    }
    case FilterOperator::LTE: {
      auto o = order(*field, clause.value);
      return o && *o <= 0;
    }
    // A non-list clause value makes IN and NIN both false rather than complements.
    case FilterOperator::IN:
      return clause.value.is_list() && in_list(*field, clause.value.as_list());
    case FilterOperator::NIN:
      return clause.value.is_list() && !in_list(*field, clause.value.as_list());
    case FilterOperator::ANY: {
      // Only a JSON array field qualifies. The cost is the number of values times the array
      // length.
      if (!field->json || !field->json->is_array() || !clause.value.is_list()) return false;
      for (const auto& v : clause.value.as_list()) {
        if (array_holds(*field->json, v)) return true;
      }
      return false;
    }
    // Every value must be held. An empty list passes vacuously, but only on an array field.
    case FilterOperator::ALL: {
      if (!field->json || !field->json->is_array() || !clause.value.is_list()) return false;
      for (const auto& v : clause.value.as_list()) {
        if (!array_holds(*field->json, v)) return false;
      }
      return true;
    }
    case FilterOperator::TEXT_CONTAINS: {
      // Case-sensitive byte substring search; an empty needle matches any string field.
      const std::string* text = field->as_string();
      return text && clause.value.is_str() && text->find(clause.value.as_str()) != std::string::npos;
    }
  }
  return false;
}

}  // namespace

bool matches(const FilterNode& filter, const zorv_core::schema::Chunk& chunk) {
  if (const auto* clause = dynamic_cast<const FilterClause*>(&filter)) return matches_clause(*clause, chunk);
  const auto* group = dynamic_cast<const QueryFilter*>(&filter);
  if (!group) throw zorv_host::TypeError("unsupported filter type " + filter.type_name());
  // AND stops at the first failing child and is true when empty. OR stops at the first match and
  // is false when empty. NOT holds only when no child matches, so with several children it means
  // none of them, and an empty NOT is true.
  switch (group->condition) {
    case FilterCondition::AND:
      for (const auto& f : group->filters) {
        if (!matches(*f, chunk)) return false;
      }
      return true;
    case FilterCondition::OR:
      for (const auto& f : group->filters) {
        if (matches(*f, chunk)) return true;
      }
      return false;
    case FilterCondition::NOT:
      for (const auto& f : group->filters) {
        if (matches(*f, chunk)) return false;
      }
      return true;
  }
  return false;
}

}  // namespace zorv_datastore::core::filters
