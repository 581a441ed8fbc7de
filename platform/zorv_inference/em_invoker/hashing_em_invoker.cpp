#include "zorv_inference/em_invoker/hashing_em_invoker.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>

#include "zorv_host/errors.hpp"
#include "zorv_host/text.hpp"

namespace zorv_inference::em_invoker {

namespace {

constexpr double kWordWeight = 1.0;
constexpr double kTrigramWeight = 0.25;

// ---- words ----

// The C library's Unicode character classes and case mappings, independent of the process's
// locale. Null where the C library has no UTF-8 locale; letters beyond ASCII are then kept as
// they are.
locale_t unicode_locale() {
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (l == locale_t{}) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", locale_t{});
    return l;
  }();
  return locale;
}

// Combining marks continue the word they follow ("e" + U+0301 is one letter).
bool is_combining_mark(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

// Whether a code point beyond ASCII belongs to a word.
bool is_word_char(char32_t c) {
  if (is_combining_mark(c)) return true;
  if (locale_t l = unicode_locale()) return iswalnum_l(static_cast<wint_t>(c), l) != 0;
  // Without the C library's tables: everything but white space and the common punctuation blocks.
  return !zorv_host::is_space(c) && !(c >= 0x00A0 && c <= 0x00BF) && c != 0x00D7 && c != 0x00F7 &&
         !(c >= 0x2000 && c <= 0x206F) && !(c >= 0x3000 && c <= 0x303F);
}

char32_t fold(char32_t c) {
  if (locale_t l = unicode_locale()) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l));
  return c;
}

// Writes `c` as UTF-8 at out[size] and returns the new size.
std::size_t append_utf8(char* out, std::size_t size, char32_t c) {
  if (c < 0x80) {
    out[size++] = static_cast<char>(c);
  } else if (c < 0x800) {
    out[size++] = static_cast<char>(0xC0 | (c >> 6));
    out[size++] = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out[size++] = static_cast<char>(0xE0 | (c >> 12));
    out[size++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[size++] = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out[size++] = static_cast<char>(0xF0 | (c >> 18));
    out[size++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[size++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[size++] = static_cast<char>(0x80 | (c & 0x3F));
  }
  return size;
}

// ASCII letters and digits, folded to lower case; 0 for every other ASCII byte.
constexpr auto kAsciiFold = [] {
  std::array<char, 128> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<char>(c);
  for (int c = 'a'; c <= 'z'; ++c) table[c] = static_cast<char>(c);
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = static_cast<char>(c - 'A' + 'a');
  return table;
}();

// ---- hashing ----

constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

// FNV-1a, 64 bits, over a one-byte feature kind followed by the feature's bytes, so that a word
// and a trigram with the same bytes land in unrelated buckets. `seed` is the hash of the kind byte.
constexpr std::uint64_t kind_seed(char kind) {
  return (kFnvOffset ^ static_cast<unsigned char>(kind)) * kFnvPrime;
}
constexpr std::uint64_t kWordSeed = kind_seed('w');
constexpr std::uint64_t kTrigramSeed = kind_seed('g');

inline std::uint64_t fnv(std::uint64_t h, const char* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * kFnvPrime;
  return h;
}
inline std::uint64_t fnv3(std::uint64_t h, const char* bytes) {
  h = (h ^ static_cast<unsigned char>(bytes[0])) * kFnvPrime;
  h = (h ^ static_cast<unsigned char>(bytes[1])) * kFnvPrime;
  return (h ^ static_cast<unsigned char>(bytes[2])) * kFnvPrime;
}

__extension__ typedef unsigned __int128 Uint128;

// `h % d` by multiplications (Lemire, Kaser and Kurz, "Faster remainder by direct computation"):
// exact for every 64-bit `h` and non-zero `d`.
class Remainder {
 public:
  explicit Remainder(std::uint64_t d) : d_(d), m_(~Uint128{0} / d + 1) {}
  [[gnu::always_inline]] std::uint64_t of(std::uint64_t h) const {
    const Uint128 low_bits = m_ * h;
    const Uint128 bottom = ((low_bits & ~std::uint64_t{0}) * d_) >> 64;
    const Uint128 top = (low_bits >> 64) * d_;
    return static_cast<std::uint64_t>((bottom + top) >> 64);
  }

 private:
  std::uint64_t d_;
  Uint128 m_;
};

// Feature weights in quarters: a word weighs 1.0 and a trigram 0.25, so every bucket holds an
// exact multiple of 0.25 and sums of them and of their squares are exact in any order.
constexpr std::int64_t kWordQuarters = 4;
constexpr std::int64_t kTrigramQuarters = 1;
static_assert(kWordWeight == kWordQuarters * 0.25 && kTrigramWeight == kTrigramQuarters * 0.25);

// Buffers of one embedding, kept per thread so that embedding allocates nothing once warm.
// `quarters` is all zero between embeddings; `touched` lists the buckets an embedding changed.
struct Scratch {
  std::vector<std::int64_t> quarters;
  std::vector<std::uint32_t> touched;
  std::string padded;
  std::vector<std::size_t> starts;  // byte offsets of the code points of `padded`, plus its end
  WordSplitter splitter;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Sums signed feature weights into buckets, keeping the sum of the squared bucket values as it goes.
class Buckets {
 public:
  Buckets(Scratch& s, std::size_t dimension) : s_(s), remainder_(dimension) {
    if (s_.quarters.size() < dimension) s_.quarters.resize(dimension, 0);
    s_.touched.clear();
  }

  [[gnu::always_inline]] void add(std::uint64_t hash, std::int64_t weight) {
    const auto bucket = static_cast<std::uint32_t>(remainder_.of(hash));
    if (hash >> 63) weight = -weight;
    std::int64_t& value = s_.quarters[bucket];
    if (value == 0) s_.touched.push_back(bucket);
    // (v + w)^2 - v^2, exact in integers and then in the double sum.
    squares_ += static_cast<double>((2 * value + weight) * weight);
    value += weight;
  }

  // Writes the L2-normalised vector to out[0, dimension) and clears the buckets for the next text.
  // Each value is (quarters * 0.25) / norm, computed as one double division, as a plain loop over
  // double buckets would.
  void finish(float* out, std::size_t dimension) {
    std::fill(out, out + dimension, 0.0f);
    const double norm = std::sqrt(squares_ / 16.0);
    for (std::uint32_t bucket : s_.touched) {
      std::int64_t& value = s_.quarters[bucket];
      if (value != 0 && norm > 0.0) out[bucket] = static_cast<float>(static_cast<double>(value) * 0.25 / norm);
      value = 0;
    }
    s_.touched.clear();
  }

 private:
  Scratch& s_;
  Remainder remainder_;
  double squares_ = 0.0;  // sum of the squared bucket values, in sixteenths
};

}  // namespace

const std::vector<std::string_view>& WordSplitter::split(std::string_view text) {
  // Folding never more than doubles a character's bytes, so the tokens fit in twice the text; the
  // views into the buffer stay valid because it is never resized while the tokens are in use.
  if (folded_.size() < 2 * text.size()) folded_.resize(2 * text.size());
  char* const out = folded_.data();
  std::size_t size = 0;
  std::size_t start = 0;
  tokens_.clear();
  auto end_word = [&] {
    if (size > start) tokens_.emplace_back(out + start, size - start);
    start = size;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (const char folded = kAsciiFold[byte]) {
        out[size++] = folded;
      } else {
        end_word();
      }
      ++i;
      continue;
    }
    const zorv_host::Utf8Char c = zorv_host::decode_utf8(text.substr(i));
    if (c.valid && is_word_char(c.code_point)) {
      size = append_utf8(out, size, fold(c.code_point));
    } else {
      end_word();
    }
    i += c.size;
  }
  end_word();
  return tokens_;
}

std::vector<std::string> word_tokens(std::string_view text) {
  WordSplitter splitter;
  const auto& tokens = splitter.split(text);
  return {tokens.begin(), tokens.end()};
}

HashingEMInvoker::HashingEMInvoker(std::size_t dimension) : dimension_(dimension) {
  if (dimension_ == 0) throw zorv_host::ValueError("`dimension` must be positive");
}

void HashingEMInvoker::embed_tokens(const std::vector<std::string_view>& tokens, float* out) const {
  Scratch& s = scratch();
  Buckets buckets(s, dimension_);
  for (const auto& word : tokens) {
    buckets.add(fnv(kWordSeed, word.data(), word.size()), kWordQuarters);
    s.padded.assign(1, '<');
    s.padded.append(word);
    s.padded.push_back('>');
    const char* padded = s.padded.data();
    const bool ascii = std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      // One byte per code point: the trigrams are the byte windows of three.
      for (std::size_t i = 0; i + 3 <= s.padded.size(); ++i) buckets.add(fnv3(kTrigramSeed, padded + i), kTrigramQuarters);
      continue;
    }
    s.starts.clear();
    for (std::size_t i = 0; i < s.padded.size(); ++i) {
      // Continuation bytes (10xxxxxx) belong to the code point before them.
      if ((static_cast<unsigned char>(padded[i]) & 0xC0) != 0x80) s.starts.push_back(i);
    }
    s.starts.push_back(s.padded.size());
    for (std::size_t i = 0; i + 3 < s.starts.size(); ++i) {
      buckets.add(fnv(kTrigramSeed, padded + s.starts[i], s.starts[i + 3] - s.starts[i]), kTrigramQuarters);
    }
  }
  buckets.finish(out, dimension_);
}

std::vector<float> HashingEMInvoker::embed(std::string_view text) const {
  std::vector<float> out(dimension_);
  // The thread's splitter: `embed_tokens` leaves it alone, so the views stay valid.
  WordSplitter& splitter = scratch().splitter;
  embed_tokens(splitter.split(text), out.data());
  return out;
}

zorv_host::Task<std::vector<float>> HashingEMInvoker::invoke(std::string text) { co_return embed(text); }

zorv_host::Task<std::vector<std::vector<float>>> HashingEMInvoker::invoke(std::vector<std::string> texts) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kSlice = std::chrono::milliseconds(2);
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  auto slice_started = Clock::now();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    out.push_back(embed(texts[i]));
    if (i % 32 == 31 && Clock::now() - slice_started >= kSlice) {
      co_await zorv_host::sleep(zorv_host::Duration::zero());
      slice_started = Clock::now();
    }
  }
  co_return out;
}

}  // namespace zorv_inference::em_invoker
