#include "zorv_inference/em_invoker/hashing_em_invoker.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include "zorv_host/errors.hpp"

namespace zorv_inference::em_invoker {

namespace {

constexpr double kWordWeight = 1.0;
constexpr double kTrigramWeight = 0.25;

bool is_word_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}

// FNV-1a, 64 bits, over a one-byte feature kind followed by the feature's bytes, so that a word
// and a trigram with the same bytes land in unrelated buckets.
std::uint64_t feature_hash(char kind, std::string_view bytes) {
  constexpr std::uint64_t kOffset = 14695981039346656037ULL;
  constexpr std::uint64_t kPrime = 1099511628211ULL;
  std::uint64_t h = kOffset;
  h = (h ^ static_cast<unsigned char>(kind)) * kPrime;
  for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * kPrime;
  return h;
}

void add_feature(std::vector<double>& acc, char kind, std::string_view bytes, double weight) {
  std::uint64_t h = feature_hash(kind, bytes);
  double sign = (h >> 63) ? -1.0 : 1.0;
  acc[h % acc.size()] += sign * weight;
}

}  // namespace

std::vector<std::string> word_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_word_byte(c)) {
      current.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : ch);
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

HashingEMInvoker::HashingEMInvoker(std::size_t dimension) : dimension_(dimension) {
  if (dimension_ == 0) throw zorv_host::ValueError("`dimension` must be positive");
}

std::vector<float> HashingEMInvoker::embed(std::string_view text) const {
  std::vector<double> acc(dimension_, 0.0);
  std::string padded;
  std::vector<std::size_t> starts;  // byte offsets of the code points of `padded`, plus its end
  for (const auto& word : word_tokens(text)) {
    add_feature(acc, 'w', word, kWordWeight);
    padded = "<" + word + ">";
    starts.clear();
    for (std::size_t i = 0; i < padded.size(); ++i) {
      // Continuation bytes (10xxxxxx) belong to the code point before them.
      if ((static_cast<unsigned char>(padded[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    starts.push_back(padded.size());
    for (std::size_t i = 0; i + 3 < starts.size(); ++i) {
      add_feature(acc, 'g', std::string_view(padded).substr(starts[i], starts[i + 3] - starts[i]),
                  kTrigramWeight);
    }
  }
  double norm = 0.0;
  for (double v : acc) norm += v * v;
  norm = std::sqrt(norm);
  std::vector<float> out(dimension_, 0.0f);
  if (norm > 0.0) {
    for (std::size_t i = 0; i < dimension_; ++i) out[i] = static_cast<float>(acc[i] / norm);
  }
  return out;
}

zorv_host::Task<std::vector<float>> HashingEMInvoker::invoke(std::string text) { co_return embed(text); }

zorv_host::Task<std::vector<std::vector<float>>> HashingEMInvoker::invoke(std::vector<std::string> texts) {
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.push_back(embed(text));
  co_return out;
}

}  // namespace zorv_inference::em_invoker
