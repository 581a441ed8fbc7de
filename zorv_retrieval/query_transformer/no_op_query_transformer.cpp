/*
 * Implements the pass-through transformer: it has no processor and uses the default extractor. Its
 * `_transform` only reshapes the query into the list form that the other transformers return.
 */
#include "zorv_retrieval/query_transformer/no_op_query_transformer.hpp"

#include <utility>

namespace zorv_retrieval::query_transformer {

using zorv_host::List;
using zorv_host::Task;
using zorv_host::Value;

NoOpQueryTransformer::NoOpQueryTransformer(ErrorPolicy on_error)
    : BaseQueryTransformer(nullptr, {}, std::move(on_error)) {}

Task<Value> NoOpQueryTransformer::_transform(Value query) {
  if (query.is_str()) co_return Value(List{std::move(query)});
  if (query.is_dict()) {
    List values;
    values.reserve(query.as_dict().size());
    // The values are moved out of this function's own copy of the query, so the caller's
    // dictionary is left untouched.
    for (auto& [key, value] : query.as_dict()) values.push_back(std::move(value));
    co_return Value(std::move(values));
  }
  co_return query;
}

}  // namespace zorv_retrieval::query_transformer
