#pragma once
// Combines several queries into one language-model request that yields at most one query, for
// example to condense the turns of a conversation into one search query.

#include <functional>
#include <string>

#include "zorv_retrieval/query_transformer/query_transformer.hpp"

namespace zorv_retrieval::query_transformer {

// Turns a list of queries into the one value sent as a prompt variable.
using CombineFunc = std::function<zorv_host::Value(const zorv_host::List& queries)>;

// Prompt variables: "query" for a string, "query" holding the combined list for a list, and for a
// dictionary its own keys, each list value combined and every other value as it is.
class ManyToOneQueryTransformer : public BaseQueryTransformer {
 public:
  // An empty `combine_func` gets `_default_combine_func`.
  explicit ManyToOneQueryTransformer(LMRequestProcessorPtr lm_request_processor, Extractor extract_func = {},
                                     CombineFunc combine_func = {},
                                     ErrorPolicy on_error = ErrorHandling::RAISE);

  std::string type_name() const override { return "ManyToOneQueryTransformer"; }

  const CombineFunc& combine_func() const noexcept { return combine_func_; }

 protected:
  // ValueError "Unsupported query type: <class '...'>" for a query that is no string, list or
  // dictionary, before any request. Otherwise exactly one request; the extractor's value for its
  // answer gives the result: a string as the one item, an empty list as no item, a list of strings as
  // its first item; a list holding anything else is a ValueError "Expected list of strings, but found
  // non-string items in: <list>", any other value a ValueError "Expected string or list but got
  // <class '...'>: <value>".
  zorv_host::Task<zorv_host::Value> _transform(zorv_host::Value query) override;

  // The queries joined with "\n\n" between consecutive items; "" for none. TypeError "sequence item
  // <i>: expected str instance, <type> found" for an item that is not a string.
  static std::string _default_combine_func(const zorv_host::List& queries);

 private:
  CombineFunc combine_func_;
};

}  // namespace zorv_retrieval::query_transformer
