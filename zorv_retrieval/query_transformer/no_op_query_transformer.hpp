#pragma once
// Passes queries through the transformer contract unchanged, without a language model.

#include <memory>
#include <string>

#include "zorv_retrieval/query_transformer/query_transformer.hpp"

namespace zorv_retrieval::query_transformer {

class NoOpQueryTransformer : public BaseQueryTransformer {
 public:
  explicit NoOpQueryTransformer(ErrorPolicy on_error = ErrorHandling::RAISE);

  std::string type_name() const override { return "NoOpQueryTransformer"; }

  // A new transformer of class `Self` built with no arguments (so its policy is RAISE), whatever
  // language-model components or other arguments are given: a no-op transformer needs none.
  template <class Self = NoOpQueryTransformer, class... Ignored>
  requires std::derived_from<Self, NoOpQueryTransformer>
  static std::shared_ptr<Self> from_lm_components(Ignored&&...) { return std::make_shared<Self>(); }

 protected:
  // A string as a one-item list; a dictionary as the list of its values, in order and as they are
  // (a list value stays one item); anything else, a list above all, as it is.
  zorv_host::Task<zorv_host::Value> _transform(zorv_host::Value query) override;
};

}  // namespace zorv_retrieval::query_transformer
