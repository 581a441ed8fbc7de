#pragma once
// A reranker model for tests: it answers every call with scripted scores (or raises a scripted
// error) and records the pairs it was given.

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "flag_embedding/flag_reranker.hpp"

namespace flag_embedding::testing {

class ScriptedFlagReranker : public FlagReranker {
 public:
  explicit ScriptedFlagReranker(std::vector<double> scores)
      : FlagReranker("scripted"), scores_(std::move(scores)) {}

  // Every later call raises `error`.
  void fail_with(std::exception_ptr error) { error_ = std::move(error); }

  std::vector<double> compute_score(const std::vector<ScorePair>& pairs) override {
    calls.push_back(pairs);
    if (error_) std::rethrow_exception(error_);
    return scores_;
  }

  std::vector<std::vector<ScorePair>> calls;

 private:
  std::vector<double> scores_;
  std::exception_ptr error_;
};

}  // namespace flag_embedding::testing
