/*
 * Default batch embedding: awaits the single-text invoke once per text, in order, collecting the
 * vectors in input order.
 */
#include "zorv_inference/em_invoker/em_invoker.hpp"

#include <utility>

namespace zorv_inference::em_invoker {

zorv_host::Task<std::vector<std::vector<float>>> BaseEMInvoker::invoke(std::vector<std::string> texts) {
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(texts.size());
  // Each await finishes before the next text starts; texts move out of the owned vector.
  for (auto& text : texts) embeddings.push_back(co_await invoke(std::move(text)));
  co_return embeddings;
}

}  // namespace zorv_inference::em_invoker
