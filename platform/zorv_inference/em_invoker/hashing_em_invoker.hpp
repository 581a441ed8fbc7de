#pragma once
// A deterministic, model-free embedder: feature hashing of words and character trigrams.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_inference/em_invoker/em_invoker.hpp"

namespace zorv_inference::em_invoker {

// The word tokens of `text`: maximal runs of ASCII letters and digits and of bytes >= 0x80 (so
// UTF-8 letters stay inside words), with ASCII letters lower-cased. Everything else separates.
std::vector<std::string> word_tokens(std::string_view text);

// Embeds a text by hashing its features into `dimension` signed buckets: every word token (weight
// 1.0) and every character trigram of every word padded with boundary marks, "<" and ">" (weight
// 0.25), with a fixed 64-bit FNV-1a hash, so the same text gives the same vector on every machine.
// Vectors are L2-normalised; a text without word tokens gives the all-zero vector. Texts that
// share words or word pieces get a higher cosine similarity than unrelated texts.
class HashingEMInvoker : public BaseEMInvoker {
 public:
  // ValueError when `dimension` is 0.
  explicit HashingEMInvoker(std::size_t dimension = 384);

  std::string type_name() const override { return "HashingEMInvoker"; }
  std::size_t dimension() const noexcept { return dimension_; }

  zorv_host::Task<std::vector<float>> invoke(std::string text) override;
  zorv_host::Task<std::vector<std::vector<float>>> invoke(std::vector<std::string> texts) override;

  // The embedding, computed synchronously.
  std::vector<float> embed(std::string_view text) const;

 private:
  std::size_t dimension_;
};

}  // namespace zorv_inference::em_invoker
