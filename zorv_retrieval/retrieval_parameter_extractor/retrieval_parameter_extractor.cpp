// The JSON Schema library raises on an invalid schema instead of aborting the process. This is the
// only source that includes it.
#define VALIJSON_USE_EXCEPTIONS 1

#include "zorv_retrieval/retrieval_parameter_extractor/retrieval_parameter_extractor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <exception>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/constraint_builder.hpp>
#include <valijson/constraints/concrete_constraints.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>
#include <vector>

#include "zorv_host/regex.hpp"
#include "zorv_host/text.hpp"

namespace zorv_retrieval::retrieval_parameter_extractor {

using zorv_host::Dict;
using zorv_host::Json;
using zorv_host::Kwargs;
using zorv_host::Task;
using zorv_host::Value;

namespace {

constexpr const char* kValidatorTypeError =
    "Validator must be either a dictionary (JSON Schema) or a Pydantic model class";

// "<root>[filters][0][value]: <description>" for each failed rule, joined by "; ". The library
// also reports every enclosing property and item of a failed rule; those are left out when a more
// precise error remains.
std::string describe(const valijson::ValidationResults& results) {
  std::vector<std::string> precise;
  std::vector<std::string> all;
  valijson::ValidationResults copy = results;
  valijson::ValidationResults::Error error;
  while (copy.popError(error)) {
    std::string line;
    for (const auto& part : error.context) line += part;
    line += ": " + error.description;
    const bool enclosing =
        error.description.starts_with("Failed to validate against schema associated with") ||
        error.description.starts_with("Failed to validate against child schema #") ||
        error.description.starts_with("Failed to validate item #");
    if (!enclosing) precise.push_back(line);
    all.push_back(std::move(line));
  }
  std::string text;
  for (const auto& line : precise.empty() ? all : precise) {
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text;
}

// ---- JSON Schema checks ----
//
// valijson does the validation, except for the keywords that take regular expressions: "pattern",
// "patternProperties" and the "date", "time" and "date-time" formats. Its own checks for those run
// std::regex, whose matcher recurses once per character (a long model answer overflows the stack)
// and throws std::regex_error for patterns it cannot read. Here they run on the host's PCRE2
// regular expressions, whose stack use does not grow with the text:
// - "pattern" and "format" are renamed to private keywords before valijson reads the schema, and
//   checked by the constraints below, which valijson calls through its custom-constraint hook;
// - "patternProperties" is expanded, for each instance, into "properties" entries for the keys the
//   instance has (each key gets the "allOf" of its "properties" schema and of references to every
//   pattern schema whose pattern it matches), which has the same meaning for that instance. The
//   pattern schemas move to a list at the root, so a "$ref" that points inside a
//   "patternProperties" no longer resolves (the schema is then invalid).
//
// Patterns are read as the host reads regular expressions (PCRE2, Unicode-aware) rather than as
// ECMA-262: `\uXXXX` and `\u{X}` escapes are understood; `\d`, `\w`, `\b` and `\s` are Unicode-aware
// (ECMA-262 keeps `\d` and `\w` to ASCII); `$` also matches before a final "\n"; look-behinds must
// have a bounded length; `[^]` and `[]` are not ECMA-262's any-character and no-character
// classes. A pattern that cannot be compiled makes the schema invalid (ValueError). A match that
// exhausts PCRE2's match limit, or a string that is not valid UTF-8, fails the check.

// The keywords "pattern" and "format" are renamed to. Any found in a caller's schema are dropped
// first (valijson ignores unknown keywords), so they never collide.
const std::string kPatternKeyword = "$zorv:pattern";
const std::string kFormatKeyword = "$zorv:format";
// Where "patternProperties" schemas are kept (at the root) and what replaces them in place.
const std::string kPatternSchemas = "$zorv:patternSchemas";
const std::string kPatternIndexes = "$zorv:patternIndexes";

// Keywords whose value is a map from names (or patterns) to schemas.
bool is_schema_map(const std::string& keyword) {
  return keyword == "properties" || keyword == "patternProperties" || keyword == "definitions" ||
         keyword == "$defs" || keyword == "dependencies" || keyword == "dependentSchemas";
}

// Keywords whose value is data, never a schema.
bool is_data(const std::string& keyword) {
  return keyword == "enum" || keyword == "const" || keyword == "default" || keyword == "examples" ||
         keyword == "required";
}

// Calls `visit` on every object of the schema that can be read as a schema (before its
// sub-schemas are walked): the schema itself, the values of schema maps, and every object or
// array item under any other keyword that does not hold data, so that a "$ref" into an unknown
// keyword also finds its target prepared.
template <class Visit>
void for_each_schema(nlohmann::json& node, Visit& visit, std::size_t depth = 0) {
  if (!node.is_object()) return;
  if (depth > zorv_host::kMaxJsonDepth) {
    throw zorv_host::ValueError("Invalid JSON Schema: nested deeper than " +
                                std::to_string(zorv_host::kMaxJsonDepth) + " levels");
  }
  visit(node);
  for (auto& [keyword, value] : node.items()) {
    if (is_data(keyword)) continue;
    if (is_schema_map(keyword)) {
      if (value.is_object()) {
        for (auto& [name, schema] : value.items()) for_each_schema(schema, visit, depth + 1);
      }
    } else if (value.is_object()) {
      for_each_schema(value, visit, depth + 1);
    } else if (value.is_array()) {
      for (auto& item : value) for_each_schema(item, visit, depth + 1);
    }
  }
}

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// `pattern` with ECMA-262's `\uXXXX` (surrogate pairs joined) and `\u{X...}` escapes written as
// PCRE2's `\x{...}`. Every other escape is copied as it stands.
std::string translate_unicode_escapes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  auto four_hex = [&](std::size_t at) {
    return at + 4 <= pattern.size() &&
           std::all_of(pattern.begin() + static_cast<std::ptrdiff_t>(at),
                       pattern.begin() + static_cast<std::ptrdiff_t>(at + 4), is_hex_digit);
  };
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] != '\\' || i + 1 >= pattern.size()) {
      out += pattern[i++];
      continue;
    }
    if (pattern[i + 1] == 'u' && four_hex(i + 2)) {
      unsigned code = static_cast<unsigned>(std::stoul(std::string(pattern.substr(i + 2, 4)), nullptr, 16));
      i += 6;
      if (code >= 0xD800 && code <= 0xDBFF && i + 1 < pattern.size() && pattern[i] == '\\' &&
          pattern[i + 1] == 'u' && four_hex(i + 2)) {
        const auto low =
            static_cast<unsigned>(std::stoul(std::string(pattern.substr(i + 2, 4)), nullptr, 16));
        if (low >= 0xDC00 && low <= 0xDFFF) {
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
      }
      out += fmt::format("\\x{{{:X}}}", code);
      continue;
    }
    if (pattern[i + 1] == 'u' && i + 2 < pattern.size() && pattern[i + 2] == '{') {
      const std::size_t close = pattern.find('}', i + 3);
      if (close != std::string_view::npos && close > i + 3 &&
          std::all_of(pattern.begin() + static_cast<std::ptrdiff_t>(i + 3),
                      pattern.begin() + static_cast<std::ptrdiff_t>(close), is_hex_digit)) {
        out += "\\x{";
        out += pattern.substr(i + 3, close - i - 3);
        out += '}';
        i = close + 1;
        continue;
      }
    }
    out += pattern.substr(i, 2);
    i += 2;
  }
  return out;
}

std::shared_ptr<const zorv_host::Regex> compile_pattern(const std::string& pattern) {
  try {
    return std::make_shared<const zorv_host::Regex>(translate_unicode_escapes(pattern));
  } catch (const zorv_host::Exception& e) {
    throw zorv_host::ValueError(std::string("Invalid JSON Schema: ") + e.what());
  }
}

// Whether `regex` is found in `text`; the reason when the search could not decide.
bool search_text(const zorv_host::Regex& regex, std::string_view text, std::string& undecided) {
  try {
    return regex.search(text).has_value();
  } catch (const zorv_host::Exception& e) {
    undecided = e.what();
    return false;
  }
}

// The "pattern" check of a string: the regular expression is found somewhere in it.
class SchemaPatternConstraint final : public valijson::constraints::PolyConstraint {
 public:
  explicit SchemaPatternConstraint(std::shared_ptr<const zorv_host::Regex> regex)
      : regex_(std::move(regex)) {}

  bool validate(const valijson::adapters::Adapter& target, const std::vector<std::string>& context,
                valijson::ValidationResults* results) const override {
    if (!target.isString()) return true;
    std::string undecided;
    if (search_text(*regex_, target.asString(), undecided)) return true;
    if (results) {
      results->pushError(context,
                         undecided.empty()
                             ? "Failed to match regex specified by 'pattern' constraint."
                             : "Could not match regex specified by 'pattern' constraint: " + undecided);
    }
    return false;
  }

 private:
  Constraint* cloneInto(void* memory) const override { return new (memory) SchemaPatternConstraint(*this); }
  std::size_t sizeOf() const override { return sizeof(SchemaPatternConstraint); }

  std::shared_ptr<const zorv_host::Regex> regex_;
};

// The value of a run of decimal digits modulo `modulus`, whatever its length.
unsigned digits_modulo(std::string_view digits, unsigned modulus) {
  unsigned value = 0;
  for (char c : digits) value = (value * 10 + static_cast<unsigned>(c - '0')) % modulus;
  return value;
}

// Whether year-month-day names a day of the Gregorian calendar (month and day already in 1..12
// and 1..31).
bool is_calendar_day(std::string_view year, std::string_view month, std::string_view day) {
  const int m = std::stoi(std::string(month));
  const int d = std::stoi(std::string(day));
  if (m == 2) {
    const unsigned y = digits_modulo(year, 400);
    const bool leap = y % 4 == 0 && (y % 100 != 0 || y == 0);
    return d <= (leap ? 29 : 28);
  }
  return d <= (m == 4 || m == 6 || m == 9 || m == 11 ? 30 : 31);
}

// The "date", "time" and "date-time" formats (RFC 3339's full-date, full-time and date-time;
// "date-time" also takes a lower-case "t"). Other formats are not checked.
class SchemaFormatConstraint final : public valijson::constraints::PolyConstraint {
 public:
  explicit SchemaFormatConstraint(std::string format) : format_(std::move(format)) {}

  bool validate(const valijson::adapters::Adapter& target, const std::vector<std::string>& context,
                valijson::ValidationResults* results) const override {
    static const zorv_host::Regex date("([0-9]+)-(0[1-9]|1[012])-(0[1-9]|[12][0-9]|3[01])");
    static const zorv_host::Regex time(
        "([01][0-9]|2[0-3]):[0-5][0-9]:([0-5][0-9]|60)(\\.[0-9]+)?([Zz]|[+-]([01][0-9]|2[0-3]):[0-5][0-9])");
    static const zorv_host::Regex date_time(
        "([0-9]+)-(0[1-9]|1[012])-(0[1-9]|[12][0-9]|3[01])[Tt]([01][0-9]|2[0-3]):[0-5][0-9]:([0-5][0-9]|60)"
        "(\\.[0-9]+)?([Zz]|[+-]([01][0-9]|2[0-3]):[0-5][0-9])");
    const bool is_date = format_ == "date", is_time = format_ == "time",
               is_date_time = format_ == "date-time";
    if (!(is_date || is_time || is_date_time) || !target.isString()) return true;
    const std::string text = target.asString();
    bool valid = false;
    try {
      const auto match = (is_date ? date : is_time ? time : date_time).full_match(text);
      valid = match && (is_time || is_calendar_day(*match->group(1), *match->group(2), *match->group(3)));
    } catch (const zorv_host::Exception&) {
      valid = false;  // not valid UTF-8
    }
    if (!valid && results) results->pushError(context, "String should be a valid " + format_);
    return valid;
  }

 private:
  Constraint* cloneInto(void* memory) const override { return new (memory) SchemaFormatConstraint(*this); }
  std::size_t sizeOf() const override { return sizeof(SchemaFormatConstraint); }

  std::string format_;
};

class SchemaPatternBuilder final : public valijson::ConstraintBuilder {
 public:
  valijson::constraints::Constraint* make(const valijson::adapters::Adapter& node) const override {
    return new SchemaPatternConstraint(compile_pattern(node.getString()));
  }
};

class SchemaFormatBuilder final : public valijson::ConstraintBuilder {
 public:
  valijson::constraints::Constraint* make(const valijson::adapters::Adapter& node) const override {
    return new SchemaFormatConstraint(node.getString());
  }
};

std::shared_ptr<const valijson::Schema> parse_schema(const nlohmann::json& document) {
  auto schema = std::make_shared<valijson::Schema>();
  try {
    valijson::SchemaParser parser;
    parser.addConstraintBuilder(kPatternKeyword, new SchemaPatternBuilder);
    parser.addConstraintBuilder(kFormatKeyword, new SchemaFormatBuilder);
    parser.populateSchema(valijson::adapters::NlohmannJsonAdapter(document), *schema);
  } catch (const std::exception& e) {
    const std::string what = e.what();
    throw zorv_host::ValueError(what.starts_with("Invalid JSON Schema: ") ? what
                                                                          : "Invalid JSON Schema: " + what);
  }
  return schema;
}

// Every object key anywhere in `instance`.
void collect_keys(const nlohmann::json& instance, std::set<std::string>& keys) {
  if (instance.is_object()) {
    for (const auto& [key, value] : instance.items()) {
      keys.insert(key);
      collect_keys(value, keys);
    }
  } else if (instance.is_array()) {
    for (const auto& item : instance) collect_keys(item, keys);
  }
}

}  // namespace

// The JSON document and, once a validation has needed it, its prepared and compiled forms.
struct Validator::JsonSchema {
  Json document;
  bool prepared = false;
  // The document with "pattern" and "format" renamed, and the schemas of every "patternProperties"
  // moved to the root's kPatternSchemas list; in their place, kPatternIndexes maps each pattern to
  // its schema's index there.
  nlohmann::json renamed;
  // The compiled "patternProperties" patterns; none when the schema uses none.
  std::map<std::string, std::shared_ptr<const zorv_host::Regex>> property_patterns;
  // The schema for an instance without object keys (the only one when no "patternProperties").
  std::shared_ptr<const valijson::Schema> compiled;

  void prepare() {
    if (prepared) return;
    nlohmann::json plain = document;
    plain.erase(kPatternSchemas);
    std::map<std::string, std::shared_ptr<const zorv_host::Regex>> patterns;
    auto rename = [&](nlohmann::json& schema) {
      for (const std::string* keyword : {&kPatternKeyword, &kFormatKeyword, &kPatternIndexes}) {
        schema.erase(*keyword);
      }
      for (const auto& [from, to] :
           {std::pair{"pattern", &kPatternKeyword}, std::pair{"format", &kFormatKeyword}}) {
        if (auto found = schema.find(from); found != schema.end() && found->is_string()) {
          nlohmann::json value = std::move(*found);
          schema.erase(from);
          schema[*to] = std::move(value);
        }
      }
      if (auto found = schema.find("patternProperties"); found != schema.end()) {
        if (!found->is_object()) {
          throw zorv_host::ValueError("Invalid JSON Schema: 'patternProperties' must be an object");
        }
        if (auto properties = schema.find("properties");
            properties != schema.end() && !properties->is_object()) {
          throw zorv_host::ValueError("Invalid JSON Schema: 'properties' must be an object");
        }
        for (const auto& [pattern, sub] : found->items()) {
          if (!patterns.contains(pattern)) patterns.emplace(pattern, compile_pattern(pattern));
        }
      }
    };
    for_each_schema(plain, rename);

    // Each pattern schema is kept once, and referred to from every key it applies to, so that
    // the schema written out for an instance grows with its keys, not with their product.
    std::deque<nlohmann::json> moved;
    auto hoist = [&](nlohmann::json& schema) {
      auto found = schema.find("patternProperties");
      if (found == schema.end()) return;
      nlohmann::json indexes = nlohmann::json::object();
      for (auto& [pattern, sub] : found->items()) {
        indexes[pattern] = moved.size();
        moved.push_back(std::move(sub));
      }
      schema.erase("patternProperties");
      schema[kPatternIndexes] = std::move(indexes);
    };
    for_each_schema(plain, hoist);
    for (std::size_t i = 0; i < moved.size(); ++i) for_each_schema(moved[i], hoist);
    if (!moved.empty()) {
      nlohmann::json& list = plain[kPatternSchemas] = nlohmann::json::array();
      for (auto& schema : moved) list.push_back(std::move(schema));
    }

    renamed = std::move(plain);
    property_patterns = std::move(patterns);
    compiled = parse_schema(expanded(std::set<std::string>{}));
    prepared = true;
  }

  // The prepared document with each "patternProperties" written out for the object keys `keys`:
  // a key that a pattern matches gets, in "properties", the "allOf" of its own "properties" schema
  // (if any) and of the schema of every pattern it matches.
  nlohmann::json expanded(const std::set<std::string>& keys) const {
    nlohmann::json out = renamed;
    if (property_patterns.empty()) return out;
    auto expand = [&](nlohmann::json& schema) {
      auto found = schema.find(kPatternIndexes);
      if (found == schema.end()) return;
      const nlohmann::json indexes = std::move(*found);
      schema.erase(kPatternIndexes);
      nlohmann::json& properties = schema["properties"];
      if (properties.is_null()) properties = nlohmann::json::object();
      for (const std::string& key : keys) {
        nlohmann::json all = nlohmann::json::array();
        for (const auto& [pattern, index] : indexes.items()) {
          std::string undecided;
          if (search_text(*property_patterns.at(pattern), key, undecided)) {
            all.push_back(
                {{"$ref", "#/" + kPatternSchemas + "/" + std::to_string(index.get<std::size_t>())}});
          }
          if (!undecided.empty()) {
            throw zorv_host::ValidationError(
                "<root>: Could not match a property name against regex specified by 'patternProperties': " +
                undecided);
          }
        }
        if (all.empty()) continue;
        if (auto listed = properties.find(key); listed != properties.end()) all.insert(all.begin(), *listed);
        properties[key] = nlohmann::json{{"allOf", std::move(all)}};
      }
    };
    for_each_schema(out, expand);
    return out;
  }

  // The compiled schema for `instance`.
  std::shared_ptr<const valijson::Schema> schema_for(const nlohmann::json& instance) {
    prepare();
    if (property_patterns.empty()) return compiled;
    std::set<std::string> keys;
    collect_keys(instance, keys);
    if (keys.empty()) return compiled;
    return parse_schema(expanded(keys));
  }
};

Validator::Validator() noexcept = default;
Validator::Validator(std::nullptr_t) noexcept {}
Validator::Validator(const Json& json_schema) {
  if (!json_schema.is_null()) {
    schema_ = std::make_shared<JsonSchema>();
    schema_->document = json_schema;
  }
}
Validator::Validator(ModelClass model) noexcept : model_(model) {}

const Json* Validator::json_schema() const noexcept { return schema_ ? &schema_->document : nullptr; }

void Validator::validate_json(const Dict& params) const {
  if (!schema_ || !schema_->document.is_object()) throw zorv_host::TypeError(kValidatorTypeError);
  const nlohmann::json instance = Value(params).to_json();
  const std::shared_ptr<const valijson::Schema> schema = schema_->schema_for(instance);
  valijson::ValidationResults results;
  bool valid = false;
  try {
    valid =
        valijson::Validator().validate(*schema, valijson::adapters::NlohmannJsonAdapter(instance), &results);
  } catch (const zorv_host::BaseException&) {
    throw;
  } catch (const std::exception& e) {
    // What the validator could not apply to this instance is a fault of the schema.
    throw zorv_host::ValueError(std::string("Invalid JSON Schema: ") + e.what());
  }
  if (!valid) throw zorv_host::ValidationError(describe(results));
}

BaseRetrievalParameterExtractor::BaseRetrievalParameterExtractor(Validator validator)
    : validator_(std::move(validator)) {
  if (const Json* json = validator_.json_schema(); json && !json->is_object() && zorv_host::truthy(*json)) {
    throw zorv_host::TypeError(kValidatorTypeError);
  }
}

Task<Value> BaseRetrievalParameterExtractor::_run(Kwargs kwargs) {
  const Value* query = kwargs.find("query");
  if (!query || !query->is_str() || zorv_host::is_blank(query->as_str())) {
    throw zorv_host::ValueError("`query` must be provided as a keyword argument.");
  }
  Kwargs params;
  if (Value* given = kwargs.find("retrieval_params"); given && zorv_host::truthy(*given)) {
    if (!given->is_dict()) {
      throw zorv_host::TypeError(
          "BaseRetrievalParameterExtractor.extract_parameters() argument after ** must be a mapping, not " +
          given->type_name());
    }
    params = std::move(given->as_dict());
  }
  std::string text = query->as_str();
  co_return Value(co_await extract_parameters(std::move(text), std::move(params)));
}

Task<Dict> BaseRetrievalParameterExtractor::extract_parameters(std::string query, Kwargs kwargs) {
  if (kwargs.contains("query")) {
    throw zorv_host::TypeError(
        "BaseRetrievalParameterExtractor.extract_parameters() got multiple values for argument 'query'");
  }
  std::exception_ptr failure;
  try {
    Dict params = co_await _extract_parameters(std::move(query), std::move(kwargs));
    _validate_parameters(params);
    co_return params;
  } catch (const zorv_host::Exception&) {
    failure = std::current_exception();
  }
  throw zorv_host::RuntimeError("Error during parameter extraction: " + zorv_host::error_message(failure),
                                failure);
}

Task<Dict> BaseRetrievalParameterExtractor::_extract_parameters(std::string, Kwargs) {
  throw zorv_host::NotImplementedError();
}

void BaseRetrievalParameterExtractor::_validate_parameters(const Dict& extracted_params) const {
  const Validator& validator = validator_;
  if (validator.is_none()) return;
  if (const ModelClass* model = validator.model_class()) {
    model->validate(extracted_params);
    return;
  }
  validator.validate_json(extracted_params);
}

}  // namespace zorv_retrieval::retrieval_parameter_extractor
