#pragma once
// Dynamic values, the host's objects and keyword dictionaries.
//
// `Value` is what a keyword argument of the framework road can hold: None, a bool, an integer, a
// float, a string, a `List`, a `Dict` (string keys in insertion order) or an `ObjectPtr` (a host
// object that is not plain data: chunks, filters, query options, ...). `Kwargs` is a `Dict` used as
// the `**kwargs` of an operation: it keeps the caller's order and reports a keyword given twice the
// way the host does.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "zorv_host/errors.hpp"

namespace zorv_host {

// How many entries of a sequence of `size` the host's slice `[:limit]` keeps: a negative limit drops
// that many from the end.
constexpr std::size_t prefix_length(std::size_t size, std::int64_t limit) noexcept {
  const auto length = static_cast<std::int64_t>(size);
  return static_cast<std::size_t>(limit >= 0 ? (limit < length ? limit : length)
                                             : (length + limit > 0 ? length + limit : 0));
}

// Plain data that keeps insertion order: metadata, native filters, model outputs, wire formats.
using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects that `parse_json` and `Value::from_json` accept.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// The memory a value read from JSON text may take when the caller names no budget: this many bytes
// per byte of the text, never less than kMinJsonMemory. Tiny values are what costs: `[[],[],...]`
// takes about 27 bytes of memory per byte of text, text-heavy JSON little more than its text.
inline constexpr std::size_t kJsonMemoryPerTextByte = 8;
inline constexpr std::size_t kMinJsonMemory = std::size_t{1} << 20;
constexpr std::size_t json_memory_for(std::size_t text_size) noexcept {
  const std::size_t scaled =
      text_size > SIZE_MAX / kJsonMemoryPerTextByte ? SIZE_MAX : text_size * kJsonMemoryPerTextByte;
  return scaled > kMinJsonMemory ? scaled : kMinJsonMemory;
}

// Parses JSON text into a `Json`, in time linear in the text (objects with many keys included).
// Duplicate keys keep the first position and the last value. ValueError for malformed text, nesting
// deeper than kMaxJsonDepth, or a value that would take more than `max_memory` bytes of memory
// ("JSON text holds more values than fit in 256 MiB of memory"): the memory is counted as the value
// is built (slots, containers' capacity, strings, with the allocator's overhead), so reading stops
// before it is spent. Without `max_memory`, json_memory_for(text.size()).
Json parse_json(std::string_view text, std::size_t max_memory);
Json parse_json(std::string_view text);
// Why `try_parse_json` refused a text: malformed at byte `offset` (a number out of range included),
// nested deeper than kMaxJsonDepth, or past the memory budget. Bytes are counted from 1: `offset` is
// the first byte that cannot stand where it is, the text's size plus one when the text ends too
// soon, and a number's last byte when the number is out of range. A byte order mark may open the
// text; white space is JSON's four characters.
struct JsonFault {
  enum class Kind { kMalformed, kTooDeep, kTooLarge };
  Kind kind = Kind::kMalformed;
  std::size_t offset = 0;
};
// `parse_json` that reports a refusal in `fault` and returns nothing, rather than raising. The text
// is read once; what is said of a refusal is its position, never the text (ValueError texts of
// `parse_json` too: "Invalid JSON at byte 7").
std::optional<Json> try_parse_json(std::string_view text, std::size_t max_memory, JsonFault& fault);
// The ValueError text of the JSON readers for a value past `max_memory`, so a caller can tell it
// from malformed text and pass it on (it quotes nothing of the text).
std::string json_memory_error(std::size_t max_memory);

// Base of every host object that is not plain data.
class Object {
 public:
  Object() = default;
  Object(const Object&) = default;
  Object& operator=(const Object&) = default;
  virtual ~Object() = default;
  // The class's short name, as the host shows it in messages ("VectorRetriever").
  virtual std::string type_name() const = 0;
  // The printable representation; by default "<TypeName object>".
  virtual std::string repr() const;
};
using ObjectPtr = std::shared_ptr<Object>;

class Value;
using List = std::vector<Value>;

// An insertion-ordered mapping from string keys to values.
class Dict {
 public:
  using Entry = std::pair<std::string, Value>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  Dict() = default;
  Dict(std::initializer_list<Entry> entries);

  bool empty() const noexcept;
  std::size_t size() const noexcept;
  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;

  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // The value under `key`, or null.
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  // The value under `key`; KeyError when absent.
  const Value& at(std::string_view key) const;
  // A copy of the value under `key`, or `fallback` when absent.
  Value get(std::string_view key, Value fallback) const;
  Value get(std::string_view key) const;

  // Sets `key`, replacing an existing entry in place or appending a new one.
  void set(std::string key, Value value);
  // Adds `key` as a keyword argument: TypeError "got multiple values for keyword argument 'key'"
  // when the key is already present.
  void insert_new(std::string key, Value value);
  // Removes `key` and returns its value, or `fallback` (None by default) when absent.
  Value pop(std::string_view key, Value fallback);
  Value pop(std::string_view key);
  // Removes `key` and returns its value, or nothing when absent.
  std::optional<Value> take(std::string_view key);
  bool erase(std::string_view key);

  // Keyword expansion of two dictionaries into one call: every entry of `other` added with `insert_new`.
  void merge_new(Dict other);
  // Dictionary update: every entry of `other` set, later entries winning.
  void update(Dict other);

  friend bool operator==(const Dict& a, const Dict& b);

 private:
  friend class Value;
  std::vector<Entry> entries_;
};

// The `**kwargs` of an operation.
using Kwargs = Dict;

class Value {
 public:
  using Storage =
      std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Dict, ObjectPtr>;

  Value() noexcept = default;  // None
  Value(std::nullptr_t) noexcept {}
  Value(std::nullopt_t) noexcept {}
  Value(bool v) noexcept : data_(v) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T v)
  noexcept : data_(static_cast<std::int64_t>(v)) {}
  Value(double v) noexcept : data_(v) {}
  Value(float v) noexcept : data_(static_cast<double>(v)) {}
  Value(const char* v) : data_(std::string(v)) {}
  Value(std::string v) noexcept : data_(std::move(v)) {}
  Value(std::string_view v) : data_(std::string(v)) {}
  Value(List v) noexcept : data_(std::move(v)) {}
  Value(Dict v) noexcept : data_(std::move(v)) {}
  template <class T>
  requires std::derived_from<T, Object> Value(std::shared_ptr<T> v)
  noexcept {
    if (v) data_ = ObjectPtr(std::move(v));
  }
  template <class T>
  requires std::constructible_from<Value, T> Value(std::optional<T> v) {
    if (v) *this = Value(std::move(*v));
  }
  template <class T>
  requires(std::constructible_from<Value, const T&> && !std::same_as<T, Value>)
      Value(const std::vector<T>& items)
      : data_(List(items.begin(), items.end())) {}

  bool is_none() const noexcept { return data_.index() == 0; }
  bool is_bool() const noexcept { return std::holds_alternative<bool>(data_); }
  bool is_int() const noexcept { return std::holds_alternative<std::int64_t>(data_); }
  bool is_float() const noexcept { return std::holds_alternative<double>(data_); }
  // An int or a float (not a bool).
  bool is_number() const noexcept { return is_int() || is_float(); }
  bool is_str() const noexcept { return std::holds_alternative<std::string>(data_); }
  bool is_list() const noexcept { return std::holds_alternative<List>(data_); }
  bool is_dict() const noexcept { return std::holds_alternative<Dict>(data_); }
  bool is_object() const noexcept { return std::holds_alternative<ObjectPtr>(data_); }
  // An object whose dynamic type is `T` or derives from it.
  template <class T>
  bool is() const noexcept {
    auto* p = std::get_if<ObjectPtr>(&data_);
    return p && dynamic_cast<T*>(p->get()) != nullptr;
  }

  // Typed access; each raises TypeError "expected <kind>, got <type>" for another type.
  bool as_bool() const;
  std::int64_t as_int() const;
  double as_float() const;  // an int or a float
  const std::string& as_str() const;
  const List& as_list() const;
  List& as_list();
  const Dict& as_dict() const;
  Dict& as_dict();
  const ObjectPtr& as_object() const;
  // The object as `T`; TypeError when the value holds no `T`.
  template <class T>
  std::shared_ptr<T> as() const {
    if (auto* p = std::get_if<ObjectPtr>(&data_)) {
      if (auto typed = std::dynamic_pointer_cast<T>(*p)) return typed;
    }
    throw_not_a(typeid(T).name());
  }

  // The host's short type name: "NoneType", "bool", "int", "float", "str", "list", "dict", or the
  // object's class name.
  std::string type_name() const;

  const Storage& storage() const noexcept { return data_; }

  // Plain data to and from Json. Objects have no Json form (TypeError); JSON nested deeper than
  // kMaxJsonDepth is refused with ValueError.
  Json to_json() const;
  static Value from_json(const Json& json);

  friend bool operator==(const Value& a, const Value& b);

 private:
  static Value from_json_at(const Json& json, std::size_t depth);
  [[noreturn]] void throw_not_a(const char* expected) const;
  Storage data_;
};

// The short type name of `Value::from_json(json)` ("NoneType", "bool", "int", "float", "str", "list",
// "dict"), without building that value.
std::string json_value_type_name(const Json& json);

// The host's truth test: None, False, zero, and an empty string, list or dict are false; anything
// else (every object) is true.
bool truthy(const Value& value);
bool truthy(const Json& json);

// The host's `repr(value)` and `str(value)`.
std::string repr(const Value& value);
std::string str(const Value& value);
// The host's repr of one string: quotes chosen by content, escapes for the quote, the backslash and
// non-printable characters.
std::string repr_string(std::string_view text);
// The shortest text that reads back as `value`, in the host's float notation ("0.5", "1.0", "1e-05").
std::string repr_float(double value);

// The host's exact comparison of numbers of both kinds, never through a rounding conversion:
// -1, 0 or 1 as `a` is below, equal to or above `b`; nullopt when `b` is NaN.
std::optional<int> compare_numbers(std::int64_t a, double b);
std::optional<int> compare_numbers(std::uint64_t a, double b);

// A list of objects as a Value.
template <class T>
Value to_value(const std::vector<std::shared_ptr<T>>& items) {
  List list;
  list.reserve(items.size());
  for (const auto& item : items) list.emplace_back(item);
  return Value(std::move(list));
}

// ---- Dict members that need a complete Value (every compiler instantiates them here) ----

inline bool Dict::empty() const noexcept { return entries_.empty(); }
inline std::size_t Dict::size() const noexcept { return entries_.size(); }
inline Dict::iterator Dict::begin() noexcept { return entries_.begin(); }
inline Dict::iterator Dict::end() noexcept { return entries_.end(); }
inline Dict::const_iterator Dict::begin() const noexcept { return entries_.begin(); }
inline Dict::const_iterator Dict::end() const noexcept { return entries_.end(); }

inline Dict::Dict(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) set(e.first, e.second);
}
inline Value Dict::get(std::string_view key, Value fallback) const {
  const Value* v = find(key);
  return v ? *v : std::move(fallback);
}
inline Value Dict::get(std::string_view key) const { return get(key, Value()); }
inline Value Dict::pop(std::string_view key) { return pop(key, Value()); }

}  // namespace zorv_host
