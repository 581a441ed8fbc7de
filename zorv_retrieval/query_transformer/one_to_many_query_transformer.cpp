/*
 * Implements the one-to-many transformer. `process_queries` sends every input to the processor at
 * once, and each answer then goes through the extractor. The extracted strings are appended to one
 * flat list in input order. A bad extracted value throws, and the base `transform` turns that
 * exception into the result its error policy chooses.
 */
#include "zorv_retrieval/query_transformer/one_to_many_query_transformer.hpp"

#include <utility>
#include <vector>

namespace zorv_retrieval::query_transformer {

using zorv_host::List;
using zorv_host::Task;
using zorv_host::Value;

OneToManyQueryTransformer::OneToManyQueryTransformer(LMRequestProcessorPtr lm_request_processor,
                                                     Extractor extract_func, ErrorPolicy on_error)
    : BaseQueryTransformer(std::move(lm_request_processor),
                           extract_func ? std::move(extract_func)
                                        : Extractor(&OneToManyQueryTransformer::_default_extract_func),
                           std::move(on_error)) {}

Task<Value> OneToManyQueryTransformer::_transform(Value query) {
  std::vector<Value> results = co_await detail::process_queries(lm_request_processor(), std::move(query));

  List transformed;
  for (const auto& result : results) {
    Value extracted = extract_func()(result);
    if (extracted.is_str()) {
      transformed.push_back(std::move(extracted));
    } else if (extracted.is_list()) {
      List& items = extracted.as_list();
      // All items are checked before any is moved. This way the error message shows the whole list
      // unchanged.
      for (const auto& item : items) {
        if (!item.is_str()) {
          throw zorv_host::ValueError("Expected list of strings, but found non-string items in: " +
                                      zorv_host::str(extracted));
        }
      }
      for (auto& item : items) transformed.push_back(std::move(item));
    } else {
      throw zorv_host::ValueError("Expected string or list but got " + detail::type_text(extracted) + ": " +
                                  zorv_host::str(extracted));
    }
  }
  co_return Value(std::move(transformed));
}

Value OneToManyQueryTransformer::_default_extract_func(const Value& result) {
  Value base_result = BaseQueryTransformer::_default_extract_func(result);
  // For example, the answer "q" becomes ["q"]. A dictionary answer already arrives from the base
  // default as a list.
  if (base_result.is_str()) return Value(List{std::move(base_result)});
  return base_result;
}

}  // namespace zorv_retrieval::query_transformer
