#include "zorv_inference/em_invoker/hashing_em_invoker.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

#include "zorv_host/errors.hpp"
#include "zorv_host/event_loop.hpp"

namespace zorv_inference::em_invoker {
namespace {

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) dot += static_cast<double>(a[i]) * b[i];
  return dot;  // both are unit vectors
}

double norm(const std::vector<float>& v) { return std::sqrt(cosine(v, v)); }

TEST(WordTokensTest, SplitsOnNonWordCharactersAndCaseFolds) {
  EXPECT_EQ(word_tokens("Hello, WORLD!  naïve café_au-lait 42x"),
            (std::vector<std::string>{"hello", "world", "naïve", "café", "au", "lait", "42x"}));
  EXPECT_TRUE(word_tokens(" \t.,;!? ").empty());
  EXPECT_TRUE(word_tokens("").empty());
  // Punctuation and white space beyond ASCII separate words; letters beyond ASCII fold.
  EXPECT_EQ(word_tokens("\u201cwarranty\u201d"), (std::vector<std::string>{"warranty"}));
  EXPECT_EQ(word_tokens("clause\u2014see"), (std::vector<std::string>{"clause", "see"}));
  EXPECT_EQ(word_tokens("12\u00a0km"), (std::vector<std::string>{"12", "km"}));
  EXPECT_EQ(word_tokens("\u00c9cole"), word_tokens("\u00e9cole"));
  EXPECT_EQ(word_tokens("\u00c9COLE \u03a3\u039f\u03a6\u0399\u0391 \u0130"),
            (std::vector<std::string>{"\u00e9cole", "\u03c3\u03bf\u03c6\u03b9\u03b1", "i"}));
  // Digits and letters of other scripts are word characters; a combining accent stays in its word.
  EXPECT_EQ(word_tokens("\u4e2d\u6587 \u0661\u0662 e\u0301cole"),
            (std::vector<std::string>{"\u4e2d\u6587", "\u0661\u0662", "e\u0301cole"}));
  // Invalid UTF-8 separates instead of being kept.
  EXPECT_EQ(word_tokens("ab\xff\xfe" "cd\xc3"), (std::vector<std::string>{"ab", "cd"}));

  // The reusing splitter gives the same tokens, text after text.
  WordSplitter splitter;
  for (std::string_view text : {"One TWO", "\u201cthree\u201d", ""}) {
    const auto& tokens = splitter.split(text);
    EXPECT_EQ(std::vector<std::string>(tokens.begin(), tokens.end()), word_tokens(text)) << text;
  }
}

// The vectors of a fixed text are pinned: the hashing must not depend on the platform or the
// standard library. Expected values computed independently from the feature definition
// (FNV-1a 64 of a kind byte and the feature; bucket = hash % dimension; sign = top bit).
TEST(HashingEMInvokerTest, PinnedVectors) {
  HashingEMInvoker invoker(8);
  const std::vector<double> hello = {0.0,
                                     0.20851441405707477,
                                     0.0,
                                     -0.41702882811414954,
                                     0.0,
                                     0.20851441405707477,
                                     0.8340576562282991,
                                     -0.20851441405707477};
  const std::vector<double> accented = {0.0, 0.0, -0.30151134457776363, 0.9045340337332909, 0.0,
                                        0.0, 0.0, -0.30151134457776363};
  auto got = invoker.embed("  Hello! ");
  auto got_accented = invoker.embed("héllo");
  ASSERT_EQ(got.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_NEAR(got[i], hello[i], 1e-6) << i;
    EXPECT_NEAR(got_accented[i], accented[i], 1e-6) << i;
  }
}

TEST(HashingEMInvokerTest, DeterministicAndNormalised) {
  HashingEMInvoker invoker;
  EXPECT_EQ(invoker.dimension(), 384u);
  auto first = zorv_host::run(invoker.invoke(std::string("Retrieval augmented generation")));
  auto again = zorv_host::run(HashingEMInvoker().invoke(std::string("retrieval AUGMENTED generation")));
  EXPECT_EQ(first, again);
  EXPECT_NEAR(norm(first), 1.0, 1e-6);

  // The batch form gives what the single form gives, in input order.
  auto batch = zorv_host::run(invoker.invoke(std::vector<std::string>{"b text", "", "a text"}));
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0], invoker.embed("b text"));
  EXPECT_EQ(batch[2], invoker.embed("a text"));
  // No word tokens: the all-zero vector.
  EXPECT_EQ(batch[1], std::vector<float>(384, 0.0f));
  EXPECT_EQ(invoker.embed("?!"), std::vector<float>(384, 0.0f));
}

TEST(HashingEMInvokerTest, SimilarTextsAreCloserThanUnrelatedOnes) {
  HashingEMInvoker invoker;
  auto query = invoker.embed("How do I reset my password?");
  auto related = invoker.embed("Resetting a forgotten password");
  auto unrelated = invoker.embed("Quarterly revenue grew in Europe");
  EXPECT_GT(cosine(query, related), cosine(query, unrelated) + 0.1);
  // Shared word pieces count even without a shared word.
  auto piece = invoker.embed("passwords");
  auto other = invoker.embed("revenues");
  EXPECT_GT(cosine(invoker.embed("password"), piece), cosine(invoker.embed("password"), other));
}

// The feature hashing as its definition states it, one double bucket per dimension, to hold the
// embedder's own arithmetic to.
std::vector<float> plain_embedding(std::string_view text, std::size_t dimension) {
  auto hash = [](char kind, std::string_view bytes) {
    std::uint64_t h = 14695981039346656037ULL;
    h = (h ^ static_cast<unsigned char>(kind)) * 1099511628211ULL;
    for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    return h;
  };
  std::vector<double> acc(dimension, 0.0);
  auto add = [&](char kind, std::string_view bytes, double weight) {
    const std::uint64_t h = hash(kind, bytes);
    acc[h % dimension] += (h >> 63 ? -1.0 : 1.0) * weight;
  };
  for (const auto& word : word_tokens(text)) {
    add('w', word, 1.0);
    const std::string padded = "<" + word + ">";
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < padded.size(); ++i) {
      if ((static_cast<unsigned char>(padded[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    starts.push_back(padded.size());
    for (std::size_t i = 0; i + 3 < starts.size(); ++i) {
      add('g', std::string_view(padded).substr(starts[i], starts[i + 3] - starts[i]), 0.25);
    }
  }
  double norm = 0.0;
  for (double v : acc) norm += v * v;
  norm = std::sqrt(norm);
  std::vector<float> out(dimension);
  for (std::size_t i = 0; i < dimension; ++i) out[i] = norm > 0.0 ? static_cast<float>(acc[i] / norm) : 0.0f;
  return out;
}

TEST(HashingEMInvokerTest, EqualsThePlainDefinitionBitForBit) {
  const char* const pieces[] = {"a",    "to",   "the",     "retrieval", "Password", "x1",    "\u00e9cole",
                                "na\u00efve", "\u4e2d\u6587", "e\u0301", "\u03a3\u039f", "12",    "-",     ", ",
                                "  ",   "!",    "\u201c",  "zzzzzzzzzzzzzzzzzzzzzzzzzz"};
  std::mt19937 rng(5);
  std::vector<std::string> texts = {"", "?!", "a", "a a a a", "the the the the the the the the"};
  for (int t = 0; t < 300; ++t) {
    std::string text;
    const int words = static_cast<int>(rng() % 40);
    for (int w = 0; w < words; ++w) {
      text += pieces[rng() % std::size(pieces)];
      if (rng() % 3 != 0) text += ' ';
    }
    texts.push_back(text);
  }
  for (std::size_t dimension : {1u, 2u, 7u, 8u, 384u, 768u, 1000u}) {
    HashingEMInvoker invoker(dimension);
    for (const auto& text : texts) {
      const auto got = invoker.embed(text);
      const auto want = plain_embedding(text, dimension);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < dimension; ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
            << "dimension " << dimension << ", text '" << text << "', bucket " << i;
      }
    }
  }
}

TEST(HashingEMInvokerTest, RejectsZeroDimension) { EXPECT_THROW(HashingEMInvoker(0), zorv_host::ValueError); }

}  // namespace
}  // namespace zorv_inference::em_invoker
