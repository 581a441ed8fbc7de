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
constexpr std::size_t kProbesAhead = 16;

// A slot holds the low bits of an id's hash as a tag above its first record's word + 1 (records
// stay far below 2^40 words, 8 TiB); 0 when empty.
constexpr int kSlotRecordBits = 40;
constexpr std::uint64_t kSlotRecordMask = (std::uint64_t{1} << kSlotRecordBits) - 1;
constexpr std::uint64_t slot_tag(std::uint64_t hash) noexcept { return hash << kSlotRecordBits; }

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

// The slot an id's hash starts its probe at, in [0, capacity): from the hash's high bits, whereas
// the tag holds its low ones.
std::size_t home_slot(std::uint64_t hash, std::size_t capacity) noexcept {
  __extension__ using Wide = unsigned __int128;
  return static_cast<std::size_t>((static_cast<Wide>(hash) * capacity) >> 64);
}

// Sorts `entries` on their keys, keeping the order of equal keys: a least-significant-digit radix
// sort by bytes, which skips the bytes that all keys share. `spare` holds at least as many entries.
// Returns where the sorted entries are, `entries` or `spare`.
Scratch::Ranked* sort_by_key(Scratch::Ranked* entries, Scratch::Ranked* spare, std::size_t size) noexcept {
  if (size == 0) return entries;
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

void Storage::reserve(std::size_t size) {
  if (size <= size_) return;
  bytes_ = std::make_unique_for_overwrite<std::byte[]>(size);
  size_ = size;
}

void Storage::grow(std::size_t size, std::size_t keep) {
  if (size <= size_) return;
  auto bytes = std::make_unique_for_overwrite<std::byte[]>(size);
  if (keep != 0) std::memcpy(bytes.get(), bytes_.get(), keep);
  bytes_ = std::move(bytes);
  size_ = size;
}

void Storage::release() noexcept {
  bytes_.reset();
  size_ = 0;
}

void Scratch::begin(std::size_t occurrences) {
  used_ = 0;
  records_ = 0;
  // Ids of up to 16 bytes take no growth.
  records_buffer_.reserve(occurrences * (kHeaderWords + 2) * sizeof(std::uint64_t));
  capacity_ = records_buffer_.size() / sizeof(std::uint64_t);
}

void Scratch::grow(std::size_t need) {
  const std::size_t words = std::max(capacity_ * 2, used_ + need);
  records_buffer_.grow(words * sizeof(std::uint64_t), used_ * sizeof(std::uint64_t));
  capacity_ = words;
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
  ranked_data_ = nullptr;
  ranked_size_ = 0;
  if (records_ == 0) return;
  // At most half full: short probe runs.
  const std::size_t capacity = 2 * records_;
  table_.reserve(capacity * sizeof(std::uint64_t));
  std::uint64_t* slots = table_.as<std::uint64_t>();
  std::memset(slots, 0, capacity * sizeof(std::uint64_t));
  ranked_.reserve(records_);

  // Two cursors run ahead of the insertion: the far one prefetches each record's home slot, the
  // near one reads that slot, by then at hand, and prefetches the record it names if the tags
  // match: most likely the first record of an id met again.
  std::uint64_t far = 0;
  std::uint64_t near = 0;
  for (std::size_t i = 0; i < 2 * kProbesAhead && far < used_; ++i) {
    __builtin_prefetch(&slots[home_slot(record(far).hash, capacity)], 1);
    far = next(far);
  }
  for (std::size_t i = 0; i < kProbesAhead && near < used_; ++i) near = next(near);
  for (std::uint64_t word = 0; word < used_; word = next(word)) {
    if (far < used_) {
      __builtin_prefetch(&slots[home_slot(record(far).hash, capacity)], 1);
      far = next(far);
    }
    if (near < used_) {
      const std::uint64_t hash = record(near).hash;
      const std::uint64_t slot = slots[home_slot(hash, capacity)];
      if (slot != 0 && (slot & ~kSlotRecordMask) == slot_tag(hash)) {
        __builtin_prefetch(&record((slot & kSlotRecordMask) - 1), 1);
      }
      near = next(near);
    }
    Record& occurrence = at(word);
    const std::uint64_t tag = slot_tag(occurrence.hash);
    for (std::size_t index = home_slot(occurrence.hash, capacity);;) {
      const std::uint64_t slot = slots[index];
      if (slot == 0) {
        slots[index] = tag | (word + 1);
        occurrence.score = 0.0 + occurrence.score;  // a sum starts at 0.0
        ranked_.push_back({0, word});
        break;
      }
      if ((slot & ~kSlotRecordMask) == tag) {
        Record& first = at((slot & kSlotRecordMask) - 1);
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
  ranked_data_ = sort_by_key(ranked_.data(), table_.as<Ranked>(), ranked_size_);
}

void Scratch::trim() noexcept {
  if (records_buffer_.size() + table_.size() + ranked_.capacity() * sizeof(Ranked) <= kKeptBytes) return;
  records_buffer_.release();
  table_.release();
  capacity_ = 0;
  used_ = 0;
  records_ = 0;
  ranked_ = {};
  ranked_data_ = nullptr;
  ranked_size_ = 0;
}

}  // namespace fusion_detail

template std::vector<zorv_core::schema::ChunkPtr> weighted_reciprocal_rank(
    const std::vector<std::vector<zorv_core::schema::ChunkPtr>>&, const std::vector<double>&, std::int64_t,
    bool);

}  // namespace zorv_retrieval::utils
