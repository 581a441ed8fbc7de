#pragma once
// Expands or decomposes each query into any number of queries with a language model: one request
// per input, all in flight together, the outputs flattened in input order.

#include <string>

#include "zorv_retrieval/query_transformer/query_transformer.hpp"

namespace zorv_retrieval::query_transformer {

// Prompt variables: "query" for a string input; a dictionary input's own entries, list values
// included as lists.
class OneToManyQueryTransformer : public BaseQueryTransformer {
 public:
  // An empty `extract_func` gets this class's `_default_extract_func`.
  explicit OneToManyQueryTransformer(LMRequestProcessorPtr lm_request_processor, Extractor extract_func = {},
                                     ErrorPolicy on_error = ErrorHandling::RAISE);

  std::string type_name() const override { return "OneToManyQueryTransformer"; }

 protected:
  // One request per input, run concurrently; the first failure ends the call. Then, in input order,
  // the extractor's value for each answer: a string adds one query, a list of strings adds its items
  // (none for an empty list), a list holding anything else is a ValueError "Expected list of strings,
  // but found non-string items in: <list>", and any other value a ValueError "Expected string or list
  // but got <class '...'>: <value>". Nothing is trimmed or de-duplicated.
  zorv_host::Task<zorv_host::Value> _transform(zorv_host::Value query) override;

  // The base's default extractor, with a string answer wrapped in a one-item list.
  static zorv_host::Value _default_extract_func(const zorv_host::Value& result);
};

}  // namespace zorv_retrieval::query_transformer
