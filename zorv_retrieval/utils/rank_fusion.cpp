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

// The slot an id's hash starts its probe at, in [0, capacity).
std::size_t home_slot(std::uint64_t hash, std::size_t capacity) noexcept {
  __extension__ using Wide = unsigned __int128;
  return static_cast<std::size_t>((static_cast<Wide>(hash) * capacity) >> 64);
}

// Sorts `entries` on their keys, keeping the order of equal keys: a least-significant-digit radix
// sort by bytes, which skips the bytes that all keys share. `spare` holds at least as many entries.
// Returns where the sorted entries are, `entries` or `spare`.
Scratch::Ranked* sort_by_key(Scratch::Ranked* entries, Scratch::Ranked* spare, std::size_t size) noexcept {
  constexpr int kDigits = 8;
  std::array<std::array<std::size_t, 256>, kDigits> counts{};
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint64_t key = entries[i].key;
    for (int d = 0; d < kDigits; ++d) ++counts[d][(key >> (8 * d)) & 0xff];
  }
  for (int d = 0; d < kDigits; ++d) {
    auto& next = counts[d];
    const int shift = 8 * d;
    if (next[(entries[0].key >> shift) & 0xff] == size) continue;  // one value: nothing moves
    std::size_t sum = 0;
    for (std::size_t& count : next) sum += std::exchange(count, sum);
    for (std::size_t i = 0; i < size; ++i) spare[next[(entries[i].key >> shift) & 0xff]++] = entries[i];
    std::swap(entries, spare);
  }
  return entries;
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
  if (a.length != b.length) return false;
  const auto* a_words = reinterpret_cast<const std::uint64_t*>(&a) + kHeaderWords;
  const auto* b_words = reinterpret_cast<const std::uint64_t*>(&b) + kHeaderWords;
  for (std::size_t i = 0, count = (a.length + 7) / 8; i < count; ++i) {
    if (a_words[i] != b_words[i]) return false;
  }
  return true;
}

void Scratch::fuse() {
  ranked_.clear();
  ranked_data_ = nullptr;
  ranked_size_ = 0;
  if (records_ == 0) return;
  // At most two thirds full: short probe runs.
  const std::size_t capacity = records_ + records_ / 2 + 1;
  table_.resize(capacity);
  std::memset(static_cast<void*>(table_.data()), 0, capacity * sizeof(Ranked));
  ranked_.reserve(records_);
  Ranked* table = table_.data();

  // Two cursors run ahead of the insertion: the far one prefetches each record's home slot, the
  // near one reads that slot, by then at hand, and prefetches the record it names if the hashes
  // match: the first record of an id met again.
  std::uint64_t far = 0;
  std::uint64_t near = 0;
  for (std::size_t i = 0; i < 2 * kProbesAhead && far < used_; ++i) {
    __builtin_prefetch(&table[home_slot(record(far).hash, capacity)], 1);
    far = next(far);
  }
  for (std::size_t i = 0; i < kProbesAhead && near < used_; ++i) near = next(near);
  for (std::uint64_t word = 0; word < used_; word = next(word)) {
    if (far < used_) {
      __builtin_prefetch(&table[home_slot(record(far).hash, capacity)], 1);
      far = next(far);
    }
    if (near < used_) {
      const std::uint64_t hash = record(near).hash;
      const Ranked& slot = table[home_slot(hash, capacity)];
      if (slot.record != 0 && slot.key == hash) __builtin_prefetch(&record(slot.record - 1), 1);
      near = next(near);
    }
    Record& occurrence = at(word);
    for (std::size_t index = home_slot(occurrence.hash, capacity);;) {
      Ranked& slot = table[index];
      if (slot.record == 0) {
        slot = {occurrence.hash, word + 1};
        occurrence.score = 0.0 + occurrence.score;  // a sum starts at 0.0
        ranked_.push_back({0, word});
        break;
      }
      if (slot.key == occurrence.hash) {
        Record& first = at(slot.record - 1);
        if (same_id(first, occurrence)) {
          first.score += occurrence.score;
          break;
        }
      }
      if (++index == capacity) index = 0;
    }
  }

  // Entries are in order of first appearance, which the stable sort keeps for equal scores.
  for (Ranked& entry : ranked_) entry.key = descending_key(record(entry.record).score);
  ranked_size_ = ranked_.size();
  ranked_data_ = sort_by_key(ranked_.data(), table, ranked_size_);
}

void Scratch::trim() noexcept {
  if (capacity_ * sizeof(std::uint64_t) + (table_.capacity() + ranked_.capacity()) * sizeof(Ranked) <= kKeptBytes) {
    return;
  }
  words_.reset();
  capacity_ = 0;
  used_ = 0;
  records_ = 0;
  table_ = {};
  ranked_ = {};
  ranked_data_ = nullptr;
  ranked_size_ = 0;
}

}  // namespace fusion_detail

template std::vector<zorv_core::schema::ChunkPtr> weighted_reciprocal_rank(
    const std::vector<std::vector<zorv_core::schema::ChunkPtr>>&, const std::vector<double>&, std::int64_t,
    bool);

}  // namespace zorv_retrieval::utils
