// The JSON Schema library raises on an invalid schema instead of aborting the process. This is the
// only source that includes it.
#define VALIJSON_USE_EXCEPTIONS 1

#include "zorv_retrieval/retrieval_parameter_extractor/retrieval_parameter_extractor.hpp"

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>
#include <vector>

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

}  // namespace

// The JSON document and, once a validation has needed it, its compiled schema.
struct Validator::JsonSchema {
  Json document;
  std::shared_ptr<const valijson::Schema> compiled;

  const valijson::Schema& compile() {
    if (compiled) return *compiled;
    const nlohmann::json plain = document;
    auto schema = std::make_shared<valijson::Schema>();
    try {
      valijson::SchemaParser().populateSchema(valijson::adapters::NlohmannJsonAdapter(plain), *schema);
    } catch (const std::exception& e) {
      throw zorv_host::ValueError(std::string("Invalid JSON Schema: ") + e.what());
    }
    compiled = std::move(schema);
    return *compiled;
  }
};

Validator::Validator() noexcept = default;
Validator::Validator(std::nullptr_t) noexcept {}
Validator::Validator(const Json& json_schema) {
  if (!json_schema.is_null()) schema_ = std::make_shared<JsonSchema>(JsonSchema{json_schema, nullptr});
}
Validator::Validator(ModelClass model) noexcept : model_(model) {}

const Json* Validator::json_schema() const noexcept { return schema_ ? &schema_->document : nullptr; }

void Validator::validate_json(const Dict& params) const {
  if (!schema_ || !schema_->document.is_object()) throw zorv_host::TypeError(kValidatorTypeError);
  const valijson::Schema& schema = schema_->compile();
  const nlohmann::json instance = Value(params).to_json();
  valijson::ValidationResults results;
  if (!valijson::Validator().validate(schema, valijson::adapters::NlohmannJsonAdapter(instance), &results)) {
    throw zorv_host::ValidationError(describe(results));
  }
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
