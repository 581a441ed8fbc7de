/*
 * The constructor stores a combine function, falling back to the static default that joins strings
 * with blank lines. _transform first turns a string, list or dictionary query into prompt
 * variables. It then sends exactly one request through the base's language-model processor.
 * Finally it reduces the extractor's value for the answer to a list holding at most one query.
 * Every failure, whether from type checks, combining, a missing processor or the model, is thrown
 * out of _transform.
 */
#include "zorv_retrieval/query_transformer/many_to_one_query_transformer.hpp"

#include <utility>

namespace zorv_retrieval::query_transformer {

using zorv_host::Kwargs;
using zorv_host::List;
using zorv_host::Task;
using zorv_host::Value;

ManyToOneQueryTransformer::ManyToOneQueryTransformer(LMRequestProcessorPtr lm_request_processor,
                                                     Extractor extract_func, CombineFunc combine_func,
                                                     ErrorPolicy on_error)
    : BaseQueryTransformer(std::move(lm_request_processor), std::move(extract_func), std::move(on_error)),
      combine_func_(combine_func ? std::move(combine_func)
                                 : CombineFunc(&ManyToOneQueryTransformer::_default_combine_func)) {}

Task<Value> ManyToOneQueryTransformer::_transform(Value query) {
  // The type check comes before any combining or request, so an int, None or float never reaches
  // the model.
  if (!query.is_str() && !query.is_list() && !query.is_dict()) {
    throw zorv_host::ValueError("Unsupported query type: " + detail::type_text(query));
  }
  Kwargs variables;
  if (query.is_str()) {
    variables.set("query", std::move(query));
  } else if (query.is_list()) {
    variables.set("query", combine_func_(query.as_list()));
  } else {
    // Only list values are combined. For example {"history": ["a","b","c"], "n": 2} becomes
    // history "a\n\nb\n\nc" and n 2 unchanged.
    for (auto& [key, value] : query.as_dict()) {
      variables.set(key, value.is_list() ? combine_func_(value.as_list()) : std::move(value));
    }
  }
  // A local copy keeps the processor alive for the request.
  LMRequestProcessorPtr processor = lm_request_processor();
  // Checked only after the variables are built, so a combine TypeError surfaces before the
  // missing-processor AttributeError.
  if (!processor) throw zorv_host::none_has_no_attribute("process");
  Value output = co_await processor->process(std::move(variables));

  Value extracted = extract_func()(output);
  if (extracted.is_str()) co_return Value(List{std::move(extracted)});
  if (!extracted.is_list()) {
    throw zorv_host::ValueError("Expected string or list but got " + detail::type_text(extracted) + ": " +
                                zorv_host::str(extracted));
  }
  List& items = extracted.as_list();
  if (items.empty()) co_return Value(List{});
  // Every item is checked before the first is kept, so ["fine", 3] fails even though its first
  // item is a string.
  for (const auto& item : items) {
    if (!item.is_str()) {
      throw zorv_host::ValueError("Expected list of strings, but found non-string items in: " +
                                  zorv_host::str(extracted));
    }
  }
  // Only the first query survives: ["first", "second"] gives ["first"].
  co_return Value(List{std::move(items.front())});
}

std::string ManyToOneQueryTransformer::_default_combine_func(const List& queries) {
  std::string combined;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    if (!queries[i].is_str()) {
      throw zorv_host::TypeError("sequence item " + std::to_string(i) + ": expected str instance, " +
                                 queries[i].type_name() + " found");
    }
    // The separator goes before each item but the first. For example ["a", "", "c"] gives
    // "a\n\n\n\nc", and an empty list gives "".
    if (i) combined += "\n\n";
    combined += queries[i].as_str();
  }
  return combined;
}

}  // namespace zorv_retrieval::query_transformer
