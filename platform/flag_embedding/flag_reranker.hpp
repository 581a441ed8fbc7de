#pragma once
// A local cross-scoring reranker model: `FlagReranker` scores (query, passage) pairs.
//
// No model weights are loaded: the built-in scorer ranks by the query's terms found in each
// passage, weighted by how rare each term is among the passages of the same call (BM25 weighting
// with term-frequency saturation and passage-length normalisation). Scores are deterministic,
// non-negative and comparable within one call only; higher means a better match.

#include <string>
#include <utility>
#include <vector>

namespace flag_embedding {

// A query and one passage to score against it.
using ScorePair = std::pair<std::string, std::string>;

class FlagReranker {
 public:
  // `model_path` names the model; the built-in scorer serves every name. ValueError when it is
  // empty. `use_fp16` is recorded; the built-in scorer computes in double precision either way.
  explicit FlagReranker(std::string model_path, bool use_fp16 = true);
  virtual ~FlagReranker() = default;

  // One score per pair, in pair order.
  virtual std::vector<double> compute_score(const std::vector<ScorePair>& pairs);

  const std::string& model_path() const noexcept { return model_path_; }
  bool use_fp16() const noexcept { return use_fp16_; }

 private:
  std::string model_path_;
  bool use_fp16_;
};

// The terms of `text`: maximal runs of ASCII letters and digits and of bytes >= 0x80 (so UTF-8
// letters stay inside terms), ASCII letters lower-cased.
std::vector<std::string> terms(const std::string& text);

}  // namespace flag_embedding
