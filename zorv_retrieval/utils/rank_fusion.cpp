#include "zorv_retrieval/utils/rank_fusion.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace zorv_retrieval::utils {

namespace fusion_detail {

Scratch* acquire_scratch() noexcept {
  thread_local Scratch scratch;
  if (scratch.busy) return nullptr;
  scratch.busy = true;
  return &scratch;
}

void release_scratch(Scratch* scratch) noexcept {
  if (scratch == nullptr) return;
  scratch->trim();
  scratch->busy = false;
}

namespace {

// A slot holds the high bits of the id's hash as a tag and, below them, its first record's word + 1.
constexpr int kSlotIndexBits = 40;
constexpr std::uint64_t kSlotIndexMask = (std::uint64_t{1} << kSlotIndexBits) - 1;
constexpr std::uint64_t kSlotTagMask = ~kSlotIndexMask;

// Slots are looked up this many records ahead of their insertion.
constexpr std::size_t kProbesAhead = 8;

// Working memory kept between fusions up to this size.
constexpr std::size_t kKeptBytes = std::size_t{64} << 20;

// Maps fused scores to keys whose ascending order is the ranking's: highest score first, the zeros
// equal, NaN last.
std::uint64_t descending_key(double score) noexcept {
  if (std::isnan(score)) return ~std::uint64_t{0};
  if (score == 0.0) score = 0.0;
  const auto bits = std::bit_cast<std::uint64_t>(score);
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  const std::uint64_t ascending = (bits & kSign) != 0 ? ~bits : bits | kSign;
  return ~ascending;
}

bool ranked_before(const Scratch::Ranked& a, const Scratch::Ranked& b) noexcept {
  return a.key != b.key ? a.key < b.key : a.record < b.record;
}

// Sorts on (key, record) in place: a most-significant-digit radix sort on the key's bytes from
// `shift` down, which skips bytes that all keys share, with an insertion sort for short runs. Every
// (key, record) pair is distinct, so the order is total and the sort need not be stable.
void sort_ranked(Scratch::Ranked* first, Scratch::Ranked* last, int shift) {
  constexpr std::size_t kShortRun = 32;
  while (true) {
    const auto size = static_cast<std::size_t>(last - first);
    if (size <= kShortRun) {
      for (Scratch::Ranked* i = first + 1; i < last; ++i) {
        const Scratch::Ranked value = *i;
        Scratch::Ranked* j = i;
        for (; j != first && ranked_before(value, *(j - 1)); --j) *j = *(j - 1);
        *j = value;
      }
      return;
    }
    if (shift < 0) {  // equal keys: order by record alone
      std::sort(first, last, ranked_before);
      return;
    }
    const auto digit = [shift](const Scratch::Ranked& r) { return static_cast<std::size_t>(r.key >> shift) & 0xff; };
    std::array<std::size_t, 256> count{};
    for (const Scratch::Ranked* p = first; p != last; ++p) ++count[digit(*p)];
    if (count[digit(*first)] == size) {
      shift -= 8;
      continue;
    }
    std::array<std::size_t, 256> next{};
    std::array<std::size_t, 256> end{};
    std::size_t sum = 0;
    for (std::size_t b = 0; b < 256; ++b) {
      next[b] = sum;
      sum += count[b];
      end[b] = sum;
    }
    // Each element is carried along a cycle of displacements into its bucket.
    for (std::size_t b = 0; b < 256; ++b) {
      while (next[b] < end[b]) {
        Scratch::Ranked value = first[next[b]];
        for (std::size_t d = digit(value); d != b; d = digit(value)) std::swap(value, first[next[d]++]);
        first[next[b]++] = value;
      }
    }
    Scratch::Ranked* bucket = first;
    for (std::size_t b = 0; b < 256; ++b) {
      if (count[b] > 1) sort_ranked(bucket, bucket + count[b], shift - 8);
      bucket += count[b];
    }
    return;
  }
}

}  // namespace

void Scratch::begin(std::size_t occurrences) {
  used_ = 0;
  records_ = 0;
  // Ids of up to 16 bytes take no growth.
  const std::size_t expected = occurrences * (kHeaderWords + 2);
  if (expected > capacity_) {
    words_ = std::make_unique_for_overwrite<std::uint64_t[]>(expected);
    capacity_ = expected;
  }
}

void Scratch::grow(std::size_t need) {
  const std::size_t capacity = std::max(capacity_ * 2, used_ + need);
  auto words = std::make_unique_for_overwrite<std::uint64_t[]>(capacity);
  if (used_ != 0) std::memcpy(words.get(), words_.get(), used_ * sizeof(std::uint64_t));
  words_ = std::move(words);
  capacity_ = capacity;
}

bool Scratch::same_id(const Record& a, const Record& b) const noexcept {
  if (a.hash != b.hash || a.length != b.length) return false;
  const auto* a_words = reinterpret_cast<const std::uint64_t*>(&a) + kHeaderWords;
  const auto* b_words = reinterpret_cast<const std::uint64_t*>(&b) + kHeaderWords;
  for (std::size_t i = 0, count = (a.length + 7) / 8; i < count; ++i) {
    if (a_words[i] != b_words[i]) return false;
  }
  return true;
}

void Scratch::fuse() {
  ranked_.clear();
  if (used_ == 0) return;
  // At most half full: short probe runs.
  const std::size_t capacity = std::bit_ceil(records_ * 2);
  const std::size_t mask = capacity - 1;
  slots_.assign(capacity, 0);
  ranked_.reserve(records_);
  std::uint64_t* slots = slots_.data();

  std::uint64_t lead = 0;
  for (std::size_t i = 0; i < kProbesAhead && lead < used_; ++i) {
    __builtin_prefetch(&slots[record(lead).hash & mask], 1);
    lead = next(lead);
  }
  for (std::uint64_t word = 0; word < used_; word = next(word)) {
    if (lead < used_) {
      __builtin_prefetch(&slots[record(lead).hash & mask], 1);
      lead = next(lead);
    }
    Record& occurrence = at(word);
    const std::uint64_t tag = occurrence.hash & kSlotTagMask;
    for (std::size_t index = occurrence.hash & mask;; index = (index + 1) & mask) {
      const std::uint64_t slot = slots[index];
      if (slot == 0) {
        slots[index] = tag | (word + 1);
        occurrence.score = 0.0 + occurrence.score;  // a sum starts at 0.0
        ranked_.push_back({0, word});
        break;
      }
      if ((slot & kSlotTagMask) == tag) {
        Record& first = at((slot & kSlotIndexMask) - 1);
        if (same_id(first, occurrence)) {
          first.score += occurrence.score;
          break;
        }
      }
    }
  }

  for (Ranked& entry : ranked_) entry.key = descending_key(record(entry.record).score);
  sort_ranked(ranked_.data(), ranked_.data() + ranked_.size(), 56);
}

void Scratch::trim() noexcept {
  if (capacity_ * sizeof(std::uint64_t) + slots_.capacity() * sizeof(std::uint64_t) +
          ranked_.capacity() * sizeof(Ranked) <=
      kKeptBytes) {
    return;
  }
  words_.reset();
  capacity_ = 0;
  used_ = 0;
  records_ = 0;
  slots_ = {};
  ranked_ = {};
}

}  // namespace fusion_detail

template std::vector<zorv_core::schema::ChunkPtr> weighted_reciprocal_rank(
    const std::vector<std::vector<zorv_core::schema::ChunkPtr>>&, const std::vector<double>&, std::int64_t,
    bool);

}  // namespace zorv_retrieval::utils
