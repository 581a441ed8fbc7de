/*
 * Checks a host dictionary against the default retrieval rules and builds typed models from it,
 * reporting every failure rather than only the first. Each public model_validate makes one Errors
 * and passes it through reader functions. These record failures at dotted locations and return
 * placeholders, and model_validate raises once at the end if anything was recorded. Two tables
 * pair each enumeration member with its text and serve parsing, printing and error messages alike.
 * Keys that no reader looks up are ignored.
 */
#include "zorv_retrieval/retrieval_parameter_extractor/validator/default_pydantic_rules.hpp"

#include <array>
#include <utility>

namespace zorv_retrieval::retrieval_parameter_extractor::validator {

using zorv_host::Dict;
using zorv_host::List;
using zorv_host::Value;

namespace {

// The order here sets the order of the "one of" message and the placeholder that read_member
// returns, which is the first entry. The texts match FILTER_SCHEMA's enum.
constexpr std::array<std::pair<FilterOperator, std::string_view>, 9> kFilterOperators{{
    {FilterOperator::EQUALS, "eq"},
    {FilterOperator::NOT_EQUALS, "neq"},
    {FilterOperator::GREATER_THAN, "gt"},
    {FilterOperator::GREATER_THAN_EQUALS, "gte"},
    {FilterOperator::LESS_THAN, "lt"},
    {FilterOperator::LESS_THAN_EQUALS, "lte"},
    {FilterOperator::IN, "in"},
    {FilterOperator::NOT_IN, "nin"},
    {FilterOperator::LIKE, "like"},
}};

constexpr std::array<std::pair<SortOrder, std::string_view>, 2> kSortOrders{{
    {SortOrder::ASCENDING, "asc"},
    {SortOrder::DESCENDING, "desc"},
}};

// Lists the allowed texts in table order through repr_string. For kSortOrders this gives "Input
// should be one of 'asc', 'desc'".
template <class Table>
std::string one_of(const Table& table) {
  std::string text = "Input should be one of ";
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (i) text += ", ";
    text += zorv_host::repr_string(table[i].second);
  }
  return text;
}

// The errors of one validation, each at its location ("filters.0.operator").
class Errors {
 public:
  // Entries join as "loc: msg; loc: msg".
  void add(std::string location, std::string message) {
    if (!text_.empty()) text_ += "; ";
    text_ += location + ": " + message;
    ++count_;
  }
  bool empty() const { return count_ == 0; }
  // One error gives "1 validation error for SortCondition: ...", and six give "6 validation errors
  // for ...". Every caller checks empty() first.
  [[noreturn]] void raise(std::string_view model) const {
    throw zorv_host::ValidationError(std::to_string(count_) + " validation error" + (count_ == 1 ? "" : "s") +
                                     " for " + std::string(model) + ": " + text_);
  }

 private:
  std::string text_;
  std::size_t count_ = 0;
};

// ("", "query") gives "query", and ("filters.0", "operator") gives "filters.0.operator".
std::string at(std::string_view prefix, std::string_view field) {
  return prefix.empty() ? std::string(field) : std::string(prefix) + "." + std::string(field);
}

// The required field `name` of `data`, or null after recording why it is missing.
const Value* required(const Dict& data, std::string_view name, std::string_view prefix, Errors& errors) {
  const Value* value = data.find(name);
  if (!value) errors.add(at(prefix, name), "Field required");
  return value;
}

// A missing or non-string value records exactly one error and yields an empty string. Callers
// detect the failure through Errors, not through the returned text.
std::string read_string(const Dict& data, std::string_view name, std::string_view prefix, Errors& errors) {
  const Value* value = required(data, name, prefix, errors);
  if (!value) return {};
  if (!value->is_str()) {
    errors.add(at(prefix, name), "Input should be a valid string, got " + value->type_name());
    return {};
  }
  return value->as_str();
}

// Matching is exact and case-sensitive. A non-string or unknown text records one error quoting the
// received value with repr, and the first table member is returned as a placeholder that
// model_validate never hands out, because it then raises.
template <class Enum, class Table>
Enum read_member(const Dict& data, std::string_view name, const Table& table, std::string_view prefix,
                 Errors& errors) {
  const Value* value = required(data, name, prefix, errors);
  if (value) {
    if (value->is_str()) {
      for (const auto& [member, text] : table) {
        if (value->as_str() == text) return member;
      }
    }
    errors.add(at(prefix, name), one_of(table) + ", got " + zorv_host::repr(*value));
  }
  return table[0].first;
}

// Every field is read even after an earlier one fails, so one call reports field, operator and
// value problems together, in that order.
FilterCondition read_filter(const Dict& data, std::string_view prefix, Errors& errors) {
  FilterCondition condition{};
  condition.field = read_string(data, "field", prefix, errors);
  condition.operator_ = read_member<FilterOperator>(data, "operator", kFilterOperators, prefix, errors);
  if (const Value* value = required(data, "value", prefix, errors)) {
    // Accepts what FILTER_SCHEMA's string, number, array and boolean types accept; None and
    // dictionaries are refused.
    if (value->is_str() || value->is_int() || value->is_float() || value->is_bool() || value->is_list()) {
      condition.value = *value;
    } else {
      errors.add(at(prefix, "value"),
                 "Input should be a string, integer, number, boolean or list, got " + value->type_name());
    }
  }
  return condition;
}

SortCondition read_sort(const Dict& data, std::string_view prefix, Errors& errors) {
  SortCondition condition{};
  condition.field = read_string(data, "field", prefix, errors);
  condition.order = read_member<SortOrder>(data, "order", kSortOrders, prefix, errors);
  return condition;
}

// An optional list of conditions: absent keeps the default (an empty list), None is None, a list
// gives one condition per item, each item a dictionary.
template <class Condition, class Read>
void read_conditions(const Dict& data, std::string_view name, std::optional<std::vector<Condition>>& out,
                     Read read, Errors& errors) {
  // An absent key keeps out as it was, which is the struct's empty-list default, while None sets
  // it to nullopt. A non-list records an error at the bare name and leaves out unchanged.
  const Value* value = data.find(name);
  if (!value) return;
  if (value->is_none()) {
    out.reset();
    return;
  }
  if (!value->is_list()) {
    errors.add(std::string(name), "Input should be a valid list, got " + value->type_name());
    return;
  }
  std::vector<Condition> conditions;
  const List& items = value->as_list();
  // A bad item is recorded at "name.i" and skipped, so later items are still checked. Good items
  // are read with that same location as their prefix.
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string location = std::string(name) + "." + std::to_string(i);
    if (!items[i].is_dict()) {
      errors.add(location, "Input should be a valid dictionary, got " + items[i].type_name());
      continue;
    }
    conditions.push_back(read(items[i].as_dict(), location, errors));
  }
  out = std::move(conditions);
}

}  // namespace

// Returns an empty view for a value not in the table.
std::string_view to_string(FilterOperator op) noexcept {
  for (const auto& [member, text] : kFilterOperators) {
    if (member == op) return text;
  }
  return "";
}

std::string_view to_string(SortOrder order) noexcept {
  for (const auto& [member, text] : kSortOrders) {
    if (member == order) return text;
  }
  return "";
}

// Exact match only: "nin" parses, "NOT_IN" does not.
std::optional<FilterOperator> parse_filter_operator(std::string_view value) noexcept {
  for (const auto& [member, text] : kFilterOperators) {
    if (text == value) return member;
  }
  return std::nullopt;
}

std::optional<SortOrder> parse_sort_order(std::string_view value) noexcept {
  for (const auto& [member, text] : kSortOrders) {
    if (text == value) return member;
  }
  return std::nullopt;
}

// An empty prefix makes locations bare field names.
FilterCondition FilterCondition::model_validate(const Dict& data) {
  Errors errors;
  FilterCondition condition = read_filter(data, "", errors);
  if (!errors.empty()) errors.raise("FilterCondition");
  return condition;
}

SortCondition SortCondition::model_validate(const Dict& data) {
  Errors errors;
  SortCondition condition = read_sort(data, "", errors);
  if (!errors.empty()) errors.raise("SortCondition");
  return condition;
}

// The reads run in the order query, filters, sort, which fixes the order of errors in the message.
DefaultRetrievalSchema DefaultRetrievalSchema::model_validate(const Dict& data) {
  Errors errors;
  DefaultRetrievalSchema schema;
  schema.query = read_string(data, "query", "", errors);
  read_conditions<FilterCondition>(data, "filters", schema.filters, read_filter, errors);
  read_conditions<SortCondition>(data, "sort", schema.sort, read_sort, errors);
  if (!errors.empty()) errors.raise("DefaultRetrievalSchema");
  return schema;
}

}  // namespace zorv_retrieval::retrieval_parameter_extractor::validator
