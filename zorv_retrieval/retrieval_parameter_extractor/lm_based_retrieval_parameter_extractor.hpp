#pragma once
// Asks a language model for the retrieval parameters of a query.

#include <string>

#include "zorv_inference/request_processor/lm_request_processor.hpp"
#include "zorv_inference/request_processor/uses_lm_mixin.hpp"
#include "zorv_retrieval/retrieval_parameter_extractor/retrieval_parameter_extractor.hpp"

namespace zorv_retrieval::retrieval_parameter_extractor {

// The request processor's prompt sees the variable "query" and the caller's extra keyword
// arguments under their own names; its parsed answer is the parameter dictionary.
//
// REQUIRES: an extractor outlives each call awaited on it; the processor is shared with it.
class LMBasedRetrievalParameterExtractor : public BaseRetrievalParameterExtractor,
                                           public zorv_inference::request_processor::UsesLM {
 public:
  using LMRequestProcessorPtr = zorv_inference::request_processor::LMRequestProcessorPtr;

  // The validator is checked first (TypeError as the base says); the processor is not examined: an
  // unusable one shows only as an empty dictionary at extraction.
  explicit LMBasedRetrievalParameterExtractor(LMRequestProcessorPtr lm_request_processor,
                                              Validator validator = {});

  std::string type_name() const override { return "LMBasedRetrievalParameterExtractor"; }

  const LMRequestProcessorPtr& lm_request_processor() const noexcept { return lm_request_processor_; }

 protected:
  // The processor's answer when it is a dictionary. Any other answer, a missing processor and any
  // failure of the host's Exception kind give a new empty dictionary, silently; cancellation passes.
  zorv_host::Task<zorv_host::Dict> _extract_parameters(std::string query, zorv_host::Kwargs kwargs) override;

 private:
  LMRequestProcessorPtr lm_request_processor_;
};

}  // namespace zorv_retrieval::retrieval_parameter_extractor
