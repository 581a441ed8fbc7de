#pragma once
// Rewrites each query into one query with a language model: one request per input, all in flight
// together, and at most one string per input.

#include <cstddef>
#include <string>
#include <vector>

#include "zorv_retrieval/query_transformer/query_transformer.hpp"

namespace zorv_retrieval::query_transformer {

// Prompt variables: "query" for a string input; a dictionary input's own entries, list values
// included as lists.
class OneToOneQueryTransformer : public BaseQueryTransformer {
 public:
  explicit OneToOneQueryTransformer(LMRequestProcessorPtr lm_request_processor, Extractor extract_func = {},
                                    ErrorPolicy on_error = ErrorHandling::RAISE);

  std::string type_name() const override { return "OneToOneQueryTransformer"; }

 protected:
  // One request per input (a string or a dictionary is one input, a list gives one per item), run
  // concurrently; the first failure ends the call. Then, in input order, the extractor's value for
  // each answer: an empty list skips the input, a non-empty list stands for its first item, and
  // what is then not a string is a ValueError "Expected string but got <class '...'>: <value>".
  // Output position i matches input position i only when no input was skipped.
  zorv_host::Task<zorv_host::Value> _transform(zorv_host::Value query) override;

  // One string of `_transform`'s result and the position of the input that produced it.
  struct Rewrite {
    std::string text;
    std::size_t input;
  };
  // `_transform`'s work, with each string's input.
  zorv_host::Task<std::vector<Rewrite>> _rewrite_inputs(zorv_host::Value query);
};

}  // namespace zorv_retrieval::query_transformer
