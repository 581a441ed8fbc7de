#pragma once
// What every query transformer shares: the error policy, the component entry, the public
// `transform` that applies the policy around the concrete transformer's `_transform`, the default and
// key extractors, and the start and finish texts of a run.
//
// A query is a string (one query), a list (a batch: strings, or dictionaries of prompt variables) or
// a dictionary of prompt variables (one request). A transformation answers with a list of strings.

#include <fmt/core.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zorv_core/schema/component.hpp"
#include "zorv_host/event_loop.hpp"
#include "zorv_host/value.hpp"
#include "zorv_inference/request_processor/lm_request_processor.hpp"
#include "zorv_inference/request_processor/uses_lm_mixin.hpp"

namespace zorv_retrieval::query_transformer {

// What `transform` does when `_transform` fails.
enum class ErrorHandling {
  KEEP,   // "keep": return the input query as a list of strings
  EMPTY,  // "empty": return an empty list
  RAISE,  // "raise": raise the error again
};

// The member's value: "keep", "empty" or "raise".
std::string_view to_string(ErrorHandling member) noexcept;

// The policy a transformer was given: a member, or a string, which acts as the member of that value.
// A string that is no member's value is kept as given; it is refused only when a transformation fails
// (ValueError "Unknown error handling strategy: " and the string).
class ErrorPolicy {
 public:
  ErrorPolicy(ErrorHandling member) : value_(to_string(member)) {}  // NOLINT: a member is a policy
  ErrorPolicy(std::string value) : value_(std::move(value)) {}      // NOLINT: so is a plain string
  ErrorPolicy(const char* value) : value_(value) {}                 // NOLINT

  // The member whose value the policy equals, if any.
  std::optional<ErrorHandling> member() const noexcept;
  // The policy's text: the member's value, or the string as given.
  const std::string& str() const noexcept { return value_; }

  friend bool operator==(const ErrorPolicy& policy, ErrorHandling member) noexcept {
    return policy.value_ == to_string(member);
  }

 private:
  std::string value_;
};

// Turns a language model's output into a string or a list of strings.
using Extractor = std::function<zorv_host::Value(const zorv_host::Value& result)>;

// REQUIRES: a transformer outlives each call awaited on it. Model requests that a failed call leaves
// running hold their request processor themselves, never the transformer.
class BaseQueryTransformer : public zorv_core::schema::Component,
                             public zorv_inference::request_processor::UsesLM {
 public:
  using LMRequestProcessorPtr = zorv_inference::request_processor::LMRequestProcessorPtr;

  // Awaits `_transform(query)` and returns its result as it comes. When it raises an error of the
  // host's Exception kind, the policy decides: KEEP returns the query as a list of strings (a string
  // as the one item; a list as the text form of each item; a dictionary as `flatten_str_dict`; any
  // other value as its text form, alone), EMPTY returns an empty list, RAISE raises the same error
  // again, and a policy that is no member raises ValueError "Unknown error handling strategy: " and
  // the policy, caused by the error. Cancellation always passes through.
  virtual zorv_host::Task<zorv_host::Value> transform(zorv_host::Value query);

  // The request processor (null for a transformer that calls no model), the extractor (never
  // empty) and the error policy, as set at construction.
  const LMRequestProcessorPtr& lm_request_processor() const noexcept { return lm_request_processor_; }
  const Extractor& extract_func() const noexcept { return extract_func_; }
  const ErrorPolicy& on_error() const noexcept { return on_error_; }

  // A new extractor that returns an output dictionary's value under `key` as it is. KeyError
  // "Key '<key>' not found in LM output" when the output lacks it; TypeError for an output that
  // cannot be indexed by a string key.
  static Extractor json_extractor(std::string key);

 protected:
  // Stores the collaborators as given; an empty `extract_func` gets `_default_extract_func`.
  // Nothing is checked: a null processor fails only when a transformation calls it.
  BaseQueryTransformer(LMRequestProcessorPtr lm_request_processor, Extractor extract_func = {},
                       ErrorPolicy on_error = ErrorHandling::RAISE);

  // The framework road: ValueError "The input kwargs for query transformer must include a non-empty
  // `query` key." when "query" is missing, None, or an empty string, list or dictionary; otherwise
  // the result of `transform` with that value. Other keys are ignored.
  zorv_host::Task<zorv_host::Value> _run(zorv_host::Kwargs kwargs) override;

  // The concrete transformation; its errors fall under the policy of `transform`. Reached only by a
  // subclass that calls up to it, where it raises NotImplementedError.
  virtual zorv_host::Task<zorv_host::Value> _transform(zorv_host::Value query) = 0;

  // "[Start '<Class>'] Processing query: " and the printable form of the run's "query" (None when
  // absent).
  std::optional<std::string> _format_input_event(const zorv_host::Kwargs& input_dict) const override;
  // "[Finished '<Class>'] Successfully produced <n> result(s):", then "\n    - " and the printable
  // form of each result.
  std::optional<std::string> _format_output_event(const zorv_host::Value& output) const override;

  // What `transform` makes of `failure`, an error of `_transform(query)`: the result of the error
  // policy, or the error it raises.
  zorv_host::Value _handle_transform_error(const zorv_host::Value& query, std::exception_ptr failure) const;

  // The default extractor: a string or a list as it is, a dictionary as `flatten_str_dict`;
  // ValueError "Unexpected LM output type: <class '...'>" for anything else.
  static zorv_host::Value _default_extract_func(const zorv_host::Value& result);

 private:
  LMRequestProcessorPtr lm_request_processor_;
  Extractor extract_func_;
  ErrorPolicy on_error_;
};

namespace detail {

// The host's text form of a value's type: "<class 'int'>".
std::string type_text(const zorv_host::Value& value);

// The inputs of a per-input transformer: a string or a dictionary is one input, a list gives its
// items. TypeError "'<type>' object is not iterable" for anything else.
zorv_host::List query_inputs(zorv_host::Value query);

// One model request for one input: a string becomes the variable "query", a dictionary gives its
// entries as the variables. AttributeError for a null processor and TypeError for an input that is
// neither, raised when the request runs. Holds the processor for as long as the request runs.
zorv_host::Task<zorv_host::Value> process_query(
    zorv_inference::request_processor::LMRequestProcessorPtr processor, zorv_host::Value input);

// One `process_query` per input of `query` (`query_inputs`), run concurrently; the outputs in input
// order. The first failure is raised; the other requests run to their end.
zorv_host::Task<std::vector<zorv_host::Value>> process_queries(
    zorv_inference::request_processor::LMRequestProcessorPtr processor, zorv_host::Value query);

}  // namespace detail

}  // namespace zorv_retrieval::query_transformer

template <>
struct fmt::formatter<zorv_retrieval::query_transformer::ErrorHandling> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(zorv_retrieval::query_transformer::ErrorHandling member, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(to_string(member), ctx);
  }
};
