/*
 * Implements the one-to-one transformer. All inputs go to the processor together, and the
 * extractor's value for each answer is reduced to at most one string. `_rewrite_inputs` records
 * the input index of each string, and `_transform` keeps just the strings.
 */
#include "zorv_retrieval/query_transformer/one_to_one_query_transformer.hpp"

#include <utility>
#include <vector>

namespace zorv_retrieval::query_transformer {

using zorv_host::List;
using zorv_host::Task;
using zorv_host::Value;

OneToOneQueryTransformer::OneToOneQueryTransformer(LMRequestProcessorPtr lm_request_processor,
                                                   Extractor extract_func, ErrorPolicy on_error)
    : BaseQueryTransformer(std::move(lm_request_processor), std::move(extract_func), std::move(on_error)) {}

Task<Value> OneToOneQueryTransformer::_transform(Value query) {
  std::vector<Rewrite> rewrites = co_await _rewrite_inputs(std::move(query));
  List transformed;
  transformed.reserve(rewrites.size());
  for (auto& rewrite : rewrites) transformed.emplace_back(std::move(rewrite.text));
  co_return Value(std::move(transformed));
}

Task<std::vector<OneToOneQueryTransformer::Rewrite>> OneToOneQueryTransformer::_rewrite_inputs(Value query) {
  std::vector<Value> results = co_await detail::process_queries(lm_request_processor(), std::move(query));

  std::vector<Rewrite> rewrites;
  rewrites.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    // `results` is in input order, so `i` is the position of the input that produced this answer.
    Value extracted = extract_func()(results[i]);
    if (extracted.is_list()) {
      // An empty list drops this input, so later strings shift one place left in the output. The
      // recorded index still ties each string to its input.
      if (extracted.as_list().empty()) continue;
      // Only the first item is kept, so ["first", "second"] gives "first". That item must still
      // pass the string check below.
      extracted = Value(extracted.as_list().front());
    }
    if (!extracted.is_str()) {
      throw zorv_host::ValueError("Expected string but got " + detail::type_text(extracted) + ": " +
                                  zorv_host::str(extracted));
    }
    rewrites.push_back(Rewrite{extracted.as_str(), i});
  }
  co_return rewrites;
}

}  // namespace zorv_retrieval::query_transformer
