#pragma once
// The base of the retrieval-parameter extractors: components that turn a query into a dictionary
// of search parameters and check it against a JSON Schema or a data-model class before handing it
// back.

#include <concepts>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "zorv_core/schema/component.hpp"
#include "zorv_host/event_loop.hpp"
#include "zorv_host/value.hpp"

namespace zorv_retrieval::retrieval_parameter_extractor {

// A data-model type: `M::model_validate(data)` builds the model from keyword arguments and raises
// ValidationError when a field does not hold.
template <class M>
concept DataModel = requires(const zorv_host::Dict& data) {
  { M::model_validate(data) } -> std::same_as<M>;
};

// A data-model type given as a validator: validating builds the model and discards it.
class ModelClass {
 public:
  template <DataModel M>
  static ModelClass of() noexcept {
    return ModelClass([](const zorv_host::Dict& data) { (void)M::model_validate(data); });
  }
  void validate(const zorv_host::Dict& data) const { validate_(data); }

 private:
  explicit ModelClass(void (*validate)(const zorv_host::Dict&)) noexcept : validate_(validate) {}
  void (*validate_)(const zorv_host::Dict&);
};

// What extracted parameters are checked against: nothing, a JSON document (a JSON Schema when it is
// an object), or a data-model class. A JSON null is nothing. The document is compiled into a schema
// on first use and the compiled form is shared by the copies of the validator.
class Validator {
 public:
  Validator() noexcept;
  Validator(std::nullptr_t) noexcept;             // NOLINT: no validation
  Validator(const zorv_host::Json& json_schema);  // NOLINT: a JSON Schema
  Validator(ModelClass model) noexcept;           // NOLINT: a data-model class
  template <DataModel M>
  static Validator model() noexcept {
    return Validator(ModelClass::of<M>());
  }

  bool is_none() const noexcept { return !schema_ && !model_; }
  // The JSON document, or null when the validator holds none.
  const zorv_host::Json* json_schema() const noexcept;
  // The data-model class, or null when the validator holds none.
  const ModelClass* model_class() const noexcept { return model_ ? &*model_ : nullptr; }

  // Checks `params` against the JSON Schema: ValidationError naming every failed rule when they do
  // not conform, ValueError "Invalid JSON Schema: ..." when the schema itself is invalid (a
  // "pattern" or "patternProperties" pattern that does not compile included). The document must be
  // an object.
  //
  // "pattern", "patternProperties" and the "date", "time" and "date-time" formats are matched with
  // the host's regular expressions (zorv_host/regex.hpp), so a string of any length gets a verdict;
  // a match that exceeds the regular-expression engine's match limit fails its rule. Patterns use
  // that syntax rather than ECMA-262's: `\uXXXX` and `\u{...}` escapes are understood, `\d`, `\w`,
  // `\b` and `\s` are Unicode-aware, `$` also matches before a final "\n", look-behinds must have a
  // bounded length. Other formats are not checked.
  void validate_json(const zorv_host::Dict& params) const;

 private:
  struct JsonSchema;
  std::shared_ptr<JsonSchema> schema_;
  std::optional<ModelClass> model_;
};

// REQUIRES: an extractor outlives each call awaited on it.
class BaseRetrievalParameterExtractor : public zorv_core::schema::Component {
 public:
  // Awaits `_extract_parameters(query, kwargs)`, validates the result and returns it as the hook
  // gave it. Any failure of the hook or of validation that is of the host's Exception kind becomes a
  // RuntimeError "Error during parameter extraction: " followed by the failure's text, caused by it;
  // cancellation passes through. TypeError, not wrapped, when `kwargs` holds "query".
  virtual zorv_host::Task<zorv_host::Dict> extract_parameters(std::string query,
                                                              zorv_host::Kwargs kwargs = {});

  // The validator, read afresh by every validation. `set_validator` replaces it without the check
  // of the constructor.
  const Validator& validator() const noexcept { return validator_; }
  void set_validator(Validator validator) noexcept { validator_ = std::move(validator); }

 protected:
  // TypeError "Validator must be either a dictionary (JSON Schema) or a Pydantic model class" for a
  // JSON document that is neither an object nor false in a boolean test (null, false, 0, "" and []
  // are let through, and refused when a validation uses them).
  explicit BaseRetrievalParameterExtractor(Validator validator = {});

  // The framework road: ValueError "`query` must be provided as a keyword argument." unless "query"
  // is a string that is not blank; then `extract_parameters` with that query as it is and the
  // entries of "retrieval_params" (when present and true in a boolean test, which must then be a
  // dictionary: TypeError otherwise) as its keyword arguments. Other keys are ignored.
  zorv_host::Task<zorv_host::Value> _run(zorv_host::Kwargs kwargs) override;

  // The extraction itself. Reached only by a subclass that calls up to it, where it raises
  // NotImplementedError.
  virtual zorv_host::Task<zorv_host::Dict> _extract_parameters(std::string query,
                                                               zorv_host::Kwargs kwargs) = 0;

  // Checks `extracted_params` against the validator: nothing to do without one; a JSON Schema
  // raises ValidationError (or ValueError for an invalid schema); a data-model class raises its
  // ValidationError; a JSON document that is no schema raises the constructor's TypeError.
  virtual void _validate_parameters(const zorv_host::Dict& extracted_params) const;

 private:
  Validator validator_;
};

}  // namespace zorv_retrieval::retrieval_parameter_extractor
