/*
 * Implements the host's dynamic values. Dict is a vector of key–value pairs searched linearly, and
 * Value's typed accessors raise TypeError naming the kind wanted and the kind held. The file
 * converts to and from ordered JSON with a nesting limit and applies the host's equality and truth
 * rules. Equality between an int and a float goes through compare_numbers, which compares exactly
 * rather than converting the int to a double. json_value_type_name and truthy(Json) answer the
 * same questions for a Json without building a Value, following the same unsigned-to-float rule as
 * from_json_at.
 */
#include "zorv_host/value.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "zorv_host/json_memory.hpp"

namespace zorv_host {

std::string Object::repr() const { return "<" + type_name() + " object>"; }

// ---- Dict ----

const Value* Dict::find(std::string_view key) const noexcept {
  // The search is linear, and the first match is returned. Keys stay unique because entries are
  // added only through set, insert_new, merge_new and from_json_at.
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

Value* Dict::find(std::string_view key) noexcept {
  for (auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

const Value& Dict::at(std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw KeyError(repr_string(key));
}

void Dict::set(std::string key, Value value) {
  // An existing key keeps its position and only its value changes. Example: setting b in {a, b, c}
  // leaves the order a, b, c.
  if (Value* v = find(key)) {
    *v = std::move(value);
  } else {
    entries_.emplace_back(std::move(key), std::move(value));
  }
}

void Dict::insert_new(std::string key, Value value) {
  // The check comes before anything is moved, so a refused key leaves the dict unchanged.
  if (contains(key)) throw TypeError("got multiple values for keyword argument '" + key + "'");
  entries_.emplace_back(std::move(key), std::move(value));
}

Value Dict::pop(std::string_view key, Value fallback) {
  auto taken = take(key);
  return taken ? std::move(*taken) : std::move(fallback);
}

std::optional<Value> Dict::take(std::string_view key) {
  // The value is moved out before erase destroys the entry; erase shifts the later entries down,
  // keeping the rest in insertion order.
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return std::nullopt;
  Value v = std::move(it->second);
  entries_.erase(it);
  return v;
}

bool Dict::erase(std::string_view key) { return take(key).has_value(); }

void Dict::merge_new(Dict other) {
  // Every key is checked before the first is added, so a refused merge changes nothing.
  for (const auto& entry : other.entries_) {
    // The keys of `other` are already distinct from each other, so only clashes with this dict
    // need checking.
    if (contains(entry.first)) {
      throw TypeError("got multiple values for keyword argument '" + entry.first + "'");
    }
  }
  entries_.reserve(entries_.size() + other.entries_.size());
  for (auto& entry : other.entries_) entries_.push_back(std::move(entry));
}

void Dict::update(Dict other) {
  // Keys already present keep their place and take the new value; new keys are appended in other's
  // order.
  for (auto& [k, v] : other.entries_) set(std::move(k), std::move(v));
}

bool operator==(const Dict& a, const Dict& b) {
  // With distinct keys, equal sizes plus every key of a found in b with an equal value means b has
  // no extra keys.
  if (a.size() != b.size()) return false;
  // Like the host's dict equality, order does not matter.
  for (const auto& [k, v] : a.entries_) {
    const Value* other = b.find(k);
    if (!other || !(*other == v)) return false;
  }
  return true;
}

// ---- JSON text ----
// parse_json and try_parse_json are defined with the lenient reader, whose engine reads both.

std::string json_memory_error(std::size_t max_memory) {
  return "JSON text holds more values than fit in " + json_memory::amount_text(max_memory) + " of memory";
}

// ---- Value ----

namespace {

// Turns a typeid name into a readable one, falling back to the raw name when demangling fails,
// then keeps only what follows the last "::", so ns::Widget becomes Widget. The buffer from
// __cxa_demangle is freed here, and free of null does nothing.
std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && out ? out : name;
  std::free(out);
  auto colon = result.rfind("::");
  return colon == std::string::npos ? result : result.substr(colon + 2);
}

}  // namespace

void Value::throw_not_a(const char* expected) const {
  std::string wanted = expected;
  // The seven kind names passed by the accessors are shown as they are; any other text comes from
  // typeid(T).name() in `as<T>` and is demangled.
  if (wanted != "bool" && wanted != "int" && wanted != "float" && wanted != "str" && wanted != "list" &&
      wanted != "dict" && wanted != "object") {
    wanted = demangle(expected);
  }
  throw TypeError("expected " + wanted + ", got " + type_name());
}

bool Value::as_bool() const {
  if (auto* v = std::get_if<bool>(&data_)) return *v;
  throw_not_a("bool");
}

std::int64_t Value::as_int() const {
  if (auto* v = std::get_if<std::int64_t>(&data_)) return *v;
  throw_not_a("int");
}

double Value::as_float() const {
  if (auto* v = std::get_if<double>(&data_)) return *v;
  if (auto* v = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*v);
  throw_not_a("float");
}

const std::string& Value::as_str() const {
  if (auto* v = std::get_if<std::string>(&data_)) return *v;
  throw_not_a("str");
}

const List& Value::as_list() const {
  if (auto* v = std::get_if<List>(&data_)) return *v;
  throw_not_a("list");
}

List& Value::as_list() {
  if (auto* v = std::get_if<List>(&data_)) return *v;
  throw_not_a("list");
}

const Dict& Value::as_dict() const {
  if (auto* v = std::get_if<Dict>(&data_)) return *v;
  throw_not_a("dict");
}

Dict& Value::as_dict() {
  if (auto* v = std::get_if<Dict>(&data_)) return *v;
  throw_not_a("dict");
}

const ObjectPtr& Value::as_object() const {
  if (auto* v = std::get_if<ObjectPtr>(&data_)) return *v;
  throw_not_a("object");
}

std::string Value::type_name() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "NoneType"; }
    std::string operator()(bool) const { return "bool"; }
    std::string operator()(std::int64_t) const { return "int"; }
    std::string operator()(double) const { return "float"; }
    std::string operator()(const std::string&) const { return "str"; }
    std::string operator()(const List&) const { return "list"; }
    std::string operator()(const Dict&) const { return "dict"; }
    // The constructors store an ObjectPtr only when it is non-null, so the pointer is used without
    // a check.
    std::string operator()(const ObjectPtr& o) const { return o->type_name(); }
  };
  return std::visit(Visitor{}, data_);
}

Json Value::to_json() const {
  struct Visitor {
    Json operator()(std::monostate) const { return nullptr; }
    Json operator()(bool v) const { return v; }
    Json operator()(std::int64_t v) const { return v; }
    Json operator()(double v) const { return v; }
    Json operator()(const std::string& v) const { return v; }
    Json operator()(const List& v) const {
      Json out = Json::array();
      // Recursion follows the nesting of the value, and an object anywhere inside raises TypeError
      // from the ObjectPtr visitor.
      for (const auto& item : v) out.push_back(item.to_json());
      return out;
    }
    Json operator()(const Dict& v) const {
      Json out = Json::object();
      for (const auto& [k, item] : v) out[k] = item.to_json();
      return out;
    }
    Json operator()(const ObjectPtr& o) const {
      throw TypeError("Object of type " + o->type_name() + " is not JSON serializable");
    }
  };
  return std::visit(Visitor{}, data_);
}

Value Value::from_json_at(const Json& json, std::size_t depth) {
  switch (json.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return {};
    case Json::value_t::boolean:
      return json.get<bool>();
    case Json::value_t::number_integer:
      return json.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = json.get<std::uint64_t>();
      // Unsigned numbers above INT64_MAX become floats, so 2^63 reads as 9223372036854775808.0
      // rather than failing, while smaller ones stay ints.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return static_cast<double>(u);
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float:
      return json.get<double>();
    case Json::value_t::string:
      return json.get<std::string>();
    case Json::value_t::array:
    case Json::value_t::object:
      // depth counts the containers above this one, with the top level at 0. So 1000 nested arrays
      // are accepted, the innermost at depth 999, and 1001 are refused; scalars are never checked.
      if (depth >= kMaxJsonDepth) {
        throw ValueError("JSON value nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
      }
      if (json.is_array()) {
        List list;
        list.reserve(json.size());
        for (const auto& item : json) list.push_back(from_json_at(item, depth + 1));
        return list;
      } else {
        // A JSON object's keys are distinct already: entries are appended without a look-up, so
        // a large object converts in linear time.
        Dict dict;
        dict.entries_.reserve(json.size());
        for (const auto& [k, item] : json.items())
          dict.entries_.emplace_back(k, from_json_at(item, depth + 1));
        return dict;
      }
    // Binary values have no Value form and fall through to the TypeError below.
    case Json::value_t::binary:
      break;
  }
  throw TypeError("unsupported JSON value");
}

Value Value::from_json(const Json& json) { return from_json_at(json, 0); }

namespace {

constexpr double kTwo63 = 9223372036854775808.0;  // 2^63, exact in a double
constexpr double kTwo64 = 18446744073709551616.0;

// Compares the integer part and then the fraction of `b`, whose integer part has already been
// found to lie within the range of the integer type.
template <class Int>
int compare_in_range(Int a, double b) {
  // Example: for a = 3 and b = 3.5, whole is 3, which equals a, and the fraction 0.5 is above
  // zero, so a is below b (-1). For a = -3 and b = -3.5 the fraction is -0.5, so a is above b (1).
  const double whole = std::trunc(b);
  const auto whole_int = static_cast<Int>(whole);
  if (a != whole_int) return a < whole_int ? -1 : 1;
  const double fraction = b - whole;
  return fraction > 0.0 ? -1 : fraction < 0.0 ? 1 : 0;
}

}  // namespace

std::optional<int> compare_numbers(std::int64_t a, double b) {
  if (std::isnan(b)) return std::nullopt;
  // A b of 2^63 or more is above every int64, and a b below -2^63 is under all of them; in
  // between, trunc(b) fits an int64, so the conversion in compare_in_range is exact.
  if (b >= kTwo63) return -1;
  if (b < -kTwo63) return 1;
  return compare_in_range(a, b);
}

std::optional<int> compare_numbers(std::uint64_t a, double b) {
  if (std::isnan(b)) return std::nullopt;
  if (b >= kTwo64) return -1;
  // Any negative b, even -0.5, is below every unsigned a; -0.0 is not below 0.0 and goes on to
  // compare as zero.
  if (b < 0.0) return 1;
  return compare_in_range(a, b);
}

bool operator==(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    // Two ints or two floats compare directly; only a mixed pair goes through compare_numbers,
    // with the int first either way. Example: int 9007199254740993 against float
    // 9007199254740992.0 would be equal after converting the int to double, but the exact
    // comparison finds them different.
    if (a.is_int() && b.is_int()) return a.as_int() == b.as_int();
    if (a.is_float() && b.is_float()) return a.as_float() == b.as_float();
    auto order =
        a.is_int() ? compare_numbers(a.as_int(), b.as_float()) : compare_numbers(b.as_int(), a.as_float());
    return order == 0;
  }
  // Bools are not numbers here, so True equals no int. For the other kinds the variant compares
  // the alternative and then the contents, with Dict using its order-free equality and objects
  // compared by pointer.
  return a.data_ == b.data_;
}

bool truthy(const Value& value) {
  struct Visitor {
    bool operator()(std::monostate) const { return false; }
    bool operator()(bool v) const { return v; }
    bool operator()(std::int64_t v) const { return v != 0; }
    bool operator()(double v) const { return v != 0.0; }
    bool operator()(const std::string& v) const { return !v.empty(); }
    bool operator()(const List& v) const { return !v.empty(); }
    bool operator()(const Dict& v) const { return !v.empty(); }
    bool operator()(const ObjectPtr& v) const { return v != nullptr; }
  };
  return std::visit(Visitor{}, value.storage());
}

std::string json_value_type_name(const Json& json) {
  switch (json.type()) {
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
      return "int";
    case Json::value_t::number_unsigned:  // read as a float past the largest int
      return json.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX) ? "float" : "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "str";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    default:
      return "NoneType";
  }
}

bool truthy(const Json& json) {
  switch (json.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return json.get<bool>();
    case Json::value_t::number_integer:
      return json.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return json.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return json.get<double>() != 0.0;
    case Json::value_t::string:
      return !json.get_ref<const std::string&>().empty();
    default:
      return !json.empty();  // arrays, objects, binary
  }
}

}  // namespace zorv_host
