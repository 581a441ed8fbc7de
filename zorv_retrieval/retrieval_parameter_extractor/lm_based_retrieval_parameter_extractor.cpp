/*
 * Gets retrieval parameters by giving a shared language-model request processor the query and the
 * caller's keyword arguments, keeping the answer only when it is a dictionary.
 */
#include "zorv_retrieval/retrieval_parameter_extractor/lm_based_retrieval_parameter_extractor.hpp"

#include <optional>
#include <utility>

namespace zorv_retrieval::retrieval_parameter_extractor {

using zorv_host::Dict;
using zorv_host::Kwargs;
using zorv_host::Task;
using zorv_host::Value;

LMBasedRetrievalParameterExtractor::LMBasedRetrievalParameterExtractor(
    LMRequestProcessorPtr lm_request_processor, Validator validator)
    : BaseRetrievalParameterExtractor(std::move(validator)),
      lm_request_processor_(std::move(lm_request_processor)) {}

Task<Dict> LMBasedRetrievalParameterExtractor::_extract_parameters(std::string query, Kwargs kwargs) {
  // A local copy keeps the processor alive for the request.
  LMRequestProcessorPtr processor = lm_request_processor_;
  std::optional<Value> answer;
  try {
    if (processor) {
      Kwargs variables;
      variables.set("query", std::move(query));
      variables.merge_new(std::move(kwargs));
      // "query" is set first, then the caller's arguments are merged in.
      answer = co_await processor->process(std::move(variables));
    }
  } catch (const zorv_host::Exception&) {
    answer.reset();
  }
  // Any other answer, a null processor or a caught host exception all end as an empty dictionary.
  if (answer && answer->is_dict()) co_return std::move(answer->as_dict());
  co_return Dict{};
}

}  // namespace zorv_retrieval::retrieval_parameter_extractor
