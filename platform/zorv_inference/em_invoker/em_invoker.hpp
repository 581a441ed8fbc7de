#pragma once
// The embedding-invoker interface: texts in, embedding vectors out.

#include <string>
#include <vector>

#include "zorv_host/event_loop.hpp"
#include "zorv_host/value.hpp"

namespace zorv_inference::em_invoker {

// An embedding model behind an asynchronous call. A subclass implements the single-text `invoke`
// and may override the batch form with a faster one; one that overrides only one form should bring
// the other into scope (`using BaseEMInvoker::invoke;`).
class BaseEMInvoker : public zorv_host::Object {
 public:
  // The embedding of `text`.
  virtual zorv_host::Task<std::vector<float>> invoke(std::string text) = 0;
  // One embedding per text, in input order. By default the single-text `invoke`, text by text.
  virtual zorv_host::Task<std::vector<std::vector<float>>> invoke(std::vector<std::string> texts);
};

}  // namespace zorv_inference::em_invoker
