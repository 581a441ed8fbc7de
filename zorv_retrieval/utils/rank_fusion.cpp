#include "zorv_retrieval/utils/rank_fusion.hpp"

#include <algorithm>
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
  if (scratch != nullptr) scratch->busy = false;
}

std::uint64_t hash_id(std::string_view id) noexcept { return std::hash<std::string_view>{}(id); }

namespace {

// Descending by score with NaN last, then ascending by first occurrence: a strict weak order whose
// ties are exactly the stable sort's.
bool before(const Scratch::Entry& a, const Scratch::Entry& b) noexcept {
  const bool a_nan = std::isnan(a.score);
  const bool b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.first < b.first;
}

}  // namespace

void fuse_occurrences(Scratch& s) {
  const std::size_t total = s.occurrences.size();
  s.entries.clear();
  if (total == 0) return;
  // At most half full: short probe runs.
  const std::size_t capacity = std::bit_ceil(total * 2);
  const std::size_t mask = capacity - 1;
  s.slots.assign(capacity, Scratch::Slot{0, 0});
  s.entries.reserve(total);

  const Scratch::Occurrence* occurrences = s.occurrences.data();
  const char* bytes = s.id_bytes.data();
  Scratch::Slot* slots = s.slots.data();
  constexpr std::size_t kAhead = 8;  // probes issued this many occurrences early
  for (std::size_t k = 0; k < total; ++k) {
    if (k + kAhead < total) __builtin_prefetch(&slots[occurrences[k + kAhead].hash & mask], 1);
    const Scratch::Occurrence& occurrence = occurrences[k];
    const auto tag = static_cast<std::uint32_t>(occurrence.hash >> 32);
    std::size_t index = occurrence.hash & mask;
    while (true) {
      Scratch::Slot& slot = slots[index];
      if (slot.entry == 0) {
        s.entries.push_back({0.0 + occurrence.term, static_cast<std::uint32_t>(k)});
        slot = {tag, static_cast<std::uint32_t>(s.entries.size())};
        break;
      }
      if (slot.tag == tag) {
        Scratch::Entry& entry = s.entries[slot.entry - 1];
        const Scratch::Occurrence& first = occurrences[entry.first];
        if (first.length == occurrence.length &&
            (occurrence.length == 0 ||
             std::memcmp(bytes + first.offset, bytes + occurrence.offset, occurrence.length) == 0)) {
          entry.score += occurrence.term;
          break;
        }
      }
      index = (index + 1) & mask;
    }
  }
  std::sort(s.entries.begin(), s.entries.end(), before);
}

}  // namespace fusion_detail

template std::vector<zorv_core::schema::ChunkPtr> weighted_reciprocal_rank(
    const std::vector<std::vector<zorv_core::schema::ChunkPtr>>&, const std::vector<double>&, std::int64_t,
    bool);

}  // namespace zorv_retrieval::utils
