#pragma once
// A deterministic, model-free embedder: feature hashing of words and character trigrams.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorv_inference/em_invoker/em_invoker.hpp"

namespace zorv_inference::em_invoker {

// The word tokens of `text`: maximal runs of Unicode letters, digits and combining marks, each
// character case-folded (its simple lower-case mapping, beyond ASCII too: "École" gives "école").
// Everything else separates words: white space (the no-break space included), punctuation such as
// curly quotes and dashes, symbols, and bytes that are not valid UTF-8.
std::vector<std::string> word_tokens(std::string_view text);

// `word_tokens` that reuses its buffers from one text to the next. The views returned stay valid
// until the next call of `split`.
class WordSplitter {
 public:
  const std::vector<std::string_view>& split(std::string_view text);

 private:
  std::string folded_;  // the tokens, back to back; sized before a text is split, never during
  std::vector<std::string_view> tokens_;
};

// Embeds a text by hashing its features into `dimension` signed buckets: every word token (weight
// 1.0) and every character trigram of every word padded with boundary marks, "<" and ">" (weight
// 0.25), with a fixed 64-bit FNV-1a hash, so the same text gives the same vector on every machine.
// Vectors are L2-normalised; a text without word tokens gives the all-zero vector. Texts that
// share words or word pieces get a higher cosine similarity than unrelated texts.
//
// The batch form yields to the event loop between slices of a few milliseconds of work, so that a
// large batch leaves deadlines and cancellation prompt.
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
  // The embedding of a text already split by `word_tokens`, written to `out[0, dimension)`.
  void embed_tokens(const std::vector<std::string_view>& tokens, float* out) const;

 private:
  std::size_t dimension_;
};

}  // namespace zorv_inference::em_invoker
