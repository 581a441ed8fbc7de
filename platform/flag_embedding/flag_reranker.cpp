/*
 * Scores (query, passage) pairs with BM25 computed over the passages of a single call, and
 * provides the tokeniser it uses. The first pass splits every passage into terms and counts, for
 * each passage, how often each term occurs and how long the passage is. It also counts how many
 * passages hold each term. The second pass adds, for each distinct query term a passage holds, the
 * term's rarity weight times a saturated and length-normalised frequency. Loading this code also
 * registers the optional package name.
 */
#include "flag_embedding/flag_reranker.hpp"

#include <cmath>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "zorv_core/utils/imports.hpp"
#include "zorv_host/errors.hpp"

namespace flag_embedding {
namespace {

// Linking the model class into a program makes the optional package available to its components.
[[maybe_unused]] const bool kRegistered =
    (zorv_core::utils::register_optional_package("FlagEmbedding"), true);

// BM25's usual constants: term-frequency saturation and the weight of passage-length normalisation.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// Bytes at or above 0x80 count as term bytes, so a multi-byte UTF-8 letter is never split. Spaces,
// punctuation and control bytes end a term.
bool is_term_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}

}  // namespace

std::vector<std::string> terms(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_term_byte(c)) {
      // Only ASCII capitals are lowered; non-ASCII bytes are kept as they are, so "Ü" and "ü" stay
      // different terms. For example, "WORLD-42" yields "world" and "42".
      current += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : ch;
    } else if (!current.empty()) {
      // clear() gives the moved-from string a known empty state before the next term is built in
      // it.
      out.push_back(std::move(current));
      current.clear();
    }
  }
  // Flushes the last term when the text ends inside one.
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

FlagReranker::FlagReranker(std::string model_path, bool use_fp16)
    : model_path_(std::move(model_path)), use_fp16_(use_fp16) {
  // Only an empty name is refused; `use_fp16` is stored unchecked.
  if (model_path_.empty()) throw zorv_host::ValueError("model_path must name a reranker model");
}

std::vector<double> FlagReranker::compute_score(const std::vector<ScorePair>& pairs) {
  // Term frequencies of every passage and the number of passages holding each term.
  std::vector<std::unordered_map<std::string, int>> frequencies(pairs.size());
  std::vector<std::size_t> lengths(pairs.size());
  std::unordered_map<std::string, int> passages_with;
  double total_length = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    auto passage_terms = terms(pairs[i].second);
    lengths[i] = passage_terms.size();
    total_length += static_cast<double>(lengths[i]);
    for (auto& term : passage_terms) {
      // The passage count for a term rises only when the term's count in this passage first
      // reaches 1, so repeats within a passage add to the frequency but not to the document
      // frequency.
      if (++frequencies[i][term] == 1) ++passages_with[term];
    }
  }
  const double n = static_cast<double>(pairs.size());
  // The fallback of 1.0 avoids dividing by zero when there are no pairs or every passage is empty;
  // every length is then zero anyway.
  const double average_length = pairs.empty() || total_length == 0 ? 1.0 : total_length / n;

  std::vector<double> scores(pairs.size(), 0.0);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // A query term repeated in the query is scored once, so "renew renew" scores the same as
    // "renew".
    std::unordered_set<std::string> seen;
    for (auto& term : terms(pairs[i].first)) {
      if (!seen.insert(term).second) continue;
      auto tf = frequencies[i].find(term);
      // A query term absent from this passage adds nothing, so a passage sharing no term with the
      // query scores exactly 0.
      if (tf == frequencies[i].end()) continue;
      const double df = passages_with[term];
      // The "1.0 +" keeps the weight positive even when every passage holds the term. With n=3 and
      // df=3 the weight is log(1+0.5/3.5)≈0.134; with df=1 it is log(1+2.5/1.5)≈0.981.
      const double idf = std::log(1.0 + (n - df + 0.5) / (df + 0.5));
      const double f = tf->second;
      // A passage of exactly average length gets norm = kK1 = 1.2. Longer passages raise norm and
      // shrink the contribution of each term.
      const double norm = kK1 * (1.0 - kB + kB * static_cast<double>(lengths[i]) / average_length);
      // With f=1 and norm=1.2 the factor is 2.2/2.2 = 1, so the term adds exactly its weight. As f
      // grows, the contribution approaches the weight times 2.2.
      scores[i] += idf * f * (kK1 + 1.0) / (f + norm);
    }
  }
  return scores;
}

}  // namespace flag_embedding
