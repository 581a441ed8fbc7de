#include "zorv_host/value.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace zorv_host {

std::string Object::repr() const { return "<" + type_name() + " object>"; }

// ---- Dict ----

const Value* Dict::find(std::string_view key) const noexcept {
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
  if (Value* v = find(key)) {
    *v = std::move(value);
  } else {
    entries_.emplace_back(std::move(key), std::move(value));
  }
}

void Dict::insert_new(std::string key, Value value) {
  if (contains(key)) throw TypeError("got multiple values for keyword argument '" + key + "'");
  entries_.emplace_back(std::move(key), std::move(value));
}

Value Dict::pop(std::string_view key, Value fallback) {
  auto taken = take(key);
  return taken ? std::move(*taken) : std::move(fallback);
}

std::optional<Value> Dict::take(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return std::nullopt;
  Value v = std::move(it->second);
  entries_.erase(it);
  return v;
}

bool Dict::erase(std::string_view key) { return take(key).has_value(); }

void Dict::merge_new(Dict other) {
  for (auto& [k, v] : other.entries_) insert_new(std::move(k), std::move(v));
}

void Dict::update(Dict other) {
  for (auto& [k, v] : other.entries_) set(std::move(k), std::move(v));
}

bool operator==(const Dict& a, const Dict& b) {
  if (a.size() != b.size()) return false;
  // Like the host's dict equality, order does not matter.
  for (const auto& [k, v] : a.entries_) {
    const Value* other = b.find(k);
    if (!other || !(*other == v)) return false;
  }
  return true;
}

// ---- Value ----

namespace {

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

Value Value::from_json(const Json& json) {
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
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return static_cast<double>(u);
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float:
      return json.get<double>();
    case Json::value_t::string:
      return json.get<std::string>();
    case Json::value_t::array: {
      List list;
      list.reserve(json.size());
      for (const auto& item : json) list.push_back(from_json(item));
      return list;
    }
    case Json::value_t::object: {
      Dict dict;
      for (const auto& [k, item] : json.items()) dict.set(k, from_json(item));
      return dict;
    }
    case Json::value_t::binary:
      break;
  }
  throw TypeError("unsupported JSON value");
}

bool operator==(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_int() && b.is_int()) return a.as_int() == b.as_int();
    return a.as_float() == b.as_float();
  }
  return a.data_ == b.data_;
}

}  // namespace zorv_host
