#include "zorv_retrieval/chunk_processor/merging_chunk_processor.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <queue>
#include <string_view>
#include <utility>

#include "zorv_retrieval/constants.hpp"

namespace zorv_retrieval::chunk_processor {
namespace {

using zorv_core::schema::Chunk;
using zorv_core::schema::ChunkPtr;
using zorv_host::Json;

// A chunk's position in the flattened list.
using Pos = std::uint32_t;
constexpr Pos kNone = std::numeric_limits<Pos>::max();

// One distinct chunk id of the flattened list.
struct Slot {
  Pos first = kNone;  // positions carrying the id, ascending, chained through `next_same_`
  Pos last = kNone;
  bool processed = false;  // a group started at or took a chunk with this id
  bool wanted = false;     // a group asked for this id
  // The members with this id of the group being ordered, in join order, chained through
  // `next_member_`; placed members are skipped lazily.
  std::uint32_t group = kNone;
  Pos member_head = kNone;
  Pos member_tail = kNone;
};

// A previous or next link, resolved once.
struct Link {
  std::uint32_t slot = kNone;  // the id it names, or kNone when no chunk carries it
  bool is_null = false;        // it reads NULL_CHUNK_ID: a walk in its direction ends
};

// Slots by id: open addressing over the ids' hashes, so that a lookup touches one array and
// compares a text only on a full hash match. The ids are views into the chunks of one call.
class SlotIndex {
 public:
  void reserve(std::size_t ids) {
    std::size_t capacity = 16;
    while (capacity < 2 * ids) capacity *= 2;
    entries_.assign(capacity, Entry{});
    ids_.reserve(ids);
  }

  // The slot of `id`, made (numbered in order of first sight) when absent; whether it was made.
  std::pair<std::uint32_t, bool> insert(std::string_view id) {
    const std::uint64_t hash = std::hash<std::string_view>{}(id);
    Entry& entry = entries_[probe(id, hash)];
    if (entry.slot != kNone) return {entry.slot, false};
    entry = Entry{hash, static_cast<std::uint32_t>(ids_.size())};
    ids_.push_back(id);
    return {entry.slot, true};
  }
  // The slot of `id`, or kNone.
  std::uint32_t find(std::string_view id) const {
    return entries_[probe(id, std::hash<std::string_view>{}(id))].slot;
  }

 private:
  struct Entry {
    std::uint64_t hash = 0;
    std::uint32_t slot = kNone;
  };
  // Where `id` is, or the empty entry where it belongs. Never full: the capacity is at least twice
  // the number of ids.
  std::size_t probe(std::string_view id, std::uint64_t hash) const {
    const std::size_t mask = entries_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Entry& entry = entries_[i];
      if (entry.slot == kNone || (entry.hash == hash && ids_[entry.slot] == id)) return i;
    }
  }

  std::vector<Entry> entries_;
  std::vector<std::string_view> ids_;
};

std::string call_merger(const zorv_core::utils::StringMerger& merger, const std::vector<std::string>& items) {
  if (!merger) throw zorv_host::TypeError("'NoneType' object is not callable");
  return merger(items);
}

// The state of one `_process_chunks` call. Positions index `flattened_`, which keeps every chunk
// alive for the call: the ids and links held as views point into those chunks.
class MergeRun {
 public:
  explicit MergeRun(const MergingChunkProcessor& processor) : processor_(processor) {}

  std::vector<ChunkPtr> process(const std::vector<ChunkPtr>& chunks) {
    _flatten_dupe_chunks(chunks);
    index_chunks();
    std::vector<ChunkPtr> merged;
    std::vector<std::vector<Pos>> merged_parts;  // the positions merged into each merged chunk
    std::uint32_t group_index = 0;
    for (Pos start = 0; start < flattened_.size(); ++start) {
      if (slots_[slot_of_pos_[start]].processed) continue;
      for (auto& run : _sort_chunk_group(_gather_chunk_group(start), group_index++)) {
        merged.push_back(_merge_chunk_group(run));
        merged_parts.push_back(std::move(run));
      }
    }
    return _remove_covered_chunks(std::move(merged), merged_parts);
  }

 private:
  using Schedule = std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>>;

  // Each input chunk's recorded duplicates, re-created, then the chunk itself; each input chunk
  // with its duplicates is one duplicate group. The records are moved out of the caller's chunks.
  void _flatten_dupe_chunks(const std::vector<ChunkPtr>& chunks) {
    flattened_.reserve(chunks.size());
    dupe_group_end_.reserve(chunks.size());
    const std::string dupes_key(DUPES_METADATA);
    for (const auto& chunk : chunks) {
      Json& metadata = chunk->metadata;
      auto found = metadata.is_object() ? metadata.find(dupes_key) : metadata.end();
      if (found != metadata.end()) {
        if (!found->is_object()) {
          throw zorv_host::TypeError("The \"dupes\" metadata of chunk " + zorv_host::repr_string(chunk->id) +
                                     " must be a dict, got " +
                                     zorv_host::Value::from_json(*found).type_name());
        }
        Json record = std::move(*found);
        metadata.erase(found);
        for (auto& [dupe_id, dupe_metadata] : record.get_ref<Json::object_t&>()) {
          flattened_.push_back(std::make_shared<Chunk>(dupe_id, chunk->content, std::move(dupe_metadata)));
        }
      }
      flattened_.push_back(chunk);
      dupe_group_end_.push_back(static_cast<Pos>(flattened_.size()));
    }
  }

  // Slots for the ids, the links of every chunk, and the duplicate groups holding each id.
  void index_chunks() {
    const std::size_t n = flattened_.size();
    if (n >= kNone) throw zorv_host::ValueError("too many chunks to merge in one call");
    slot_index_.reserve(n);
    slot_of_pos_.resize(n);
    next_same_.assign(n, kNone);
    next_member_.assign(n, kNone);
    placed_.assign(n, 0);
    for (Pos q = 0; q < n; ++q) {
      const auto [slot_index, added] = slot_index_.insert(flattened_[q]->id);
      if (added) slots_.emplace_back();
      Slot& slot = slots_[slot_index];
      slot_of_pos_[q] = slot_index;
      (slot.first == kNone ? slot.first : next_same_[slot.last]) = q;
      slot.last = q;
    }
    prev_.reserve(n);
    next_.reserve(n);
    for (const auto& chunk : flattened_) {
      prev_.push_back(_get_adjacent_chunk_id(*chunk, processor_.prev_chunk_id_metadata()));
      next_.push_back(_get_adjacent_chunk_id(*chunk, processor_.next_chunk_id_metadata()));
    }
    // Groups of each id in group order, as offsets into one array; an id listed twice in one group
    // counts once.
    group_offsets_.assign(slots_.size() + 1, 0);
    std::vector<std::uint32_t> last_group(slots_.size(), kNone);
    for_each_group_id([&](std::uint32_t slot, std::uint32_t group) {
      if (last_group[slot] == group) return;
      last_group[slot] = group;
      ++group_offsets_[slot + 1];
    });
    for (std::size_t s = 0; s < slots_.size(); ++s) group_offsets_[s + 1] += group_offsets_[s];
    groups_of_slot_.resize(group_offsets_.back());
    std::vector<std::uint32_t> fill(group_offsets_.begin(), group_offsets_.end() - 1);
    std::fill(last_group.begin(), last_group.end(), kNone);
    for_each_group_id([&](std::uint32_t slot, std::uint32_t group) {
      if (last_group[slot] == group) return;
      last_group[slot] = group;
      groups_of_slot_[fill[slot]++] = group;
    });
  }

  template <class F>
  void for_each_group_id(F&& visit) const {
    Pos begin = 0;
    for (std::uint32_t group = 0; group < dupe_group_end_.size(); ++group) {
      for (Pos q = begin; q < dupe_group_end_[group]; ++q) visit(slot_of_pos_[q], group);
      begin = dupe_group_end_[group];
    }
  }

  // The link stored under `key`: an absent key reads NULL_CHUNK_ID; a value that is not a string
  // names no chunk.
  Link _get_adjacent_chunk_id(const Chunk& chunk, const std::string& key) const {
    std::string_view target = NULL_CHUNK_ID;
    if (chunk.metadata.is_object()) {
      auto found = chunk.metadata.find(key);
      if (found != chunk.metadata.end()) {
        if (!found->is_string()) return Link{};
        target = found->get_ref<const std::string&>();
      }
    }
    return Link{slot_index_.find(target), target == NULL_CHUNK_ID};
  }

  // The group that starts at `start`, in join order. Gathering runs in passes over the chunks not
  // yet taken, in list order: a chunk joins when its id is wanted (named by a member's link) at the
  // moment the pass reaches it, and passes repeat while one adds a chunk. The passes are replayed
  // as events ordered by (pass, position): when an id becomes wanted at position p of pass k, its
  // untaken chunks after p join in pass k; when there are none, all of them join in pass k + 1.
  // Each id is scheduled once, so the work is proportional to the group, not to the list.
  std::vector<Pos> _gather_chunk_group(Pos start) {
    std::vector<Pos> group{start};
    slots_[slot_of_pos_[start]].processed = true;
    Schedule schedule;
    want(prev_[start].slot, 1, -1, schedule);
    want(next_[start].slot, 1, -1, schedule);
    while (!schedule.empty()) {
      const std::uint64_t event = schedule.top();
      schedule.pop();
      const auto pass = static_cast<std::uint32_t>(event >> 32);
      const auto q = static_cast<Pos>(event & 0xFFFFFFFFu);
      slots_[slot_of_pos_[q]].processed = true;
      group.push_back(q);
      want(prev_[q].slot, pass, q, schedule);
      want(next_[q].slot, pass, q, schedule);
    }
    return group;
  }

  void want(std::uint32_t slot_index, std::uint32_t pass, std::int64_t after, Schedule& schedule) {
    if (slot_index == kNone) return;
    Slot& slot = slots_[slot_index];
    if (slot.processed || slot.wanted) return;
    slot.wanted = true;
    auto event = [](std::uint64_t in_pass, Pos q) { return in_pass << 32 | q; };
    bool later = false;
    for (Pos q = slot.first; q != kNone; q = next_same_[q]) {
      if (q > after) {
        schedule.push(event(pass, q));
        later = true;
      }
    }
    if (!later) {
      for (Pos q = slot.first; q != kNone; q = next_same_[q]) schedule.push(event(pass + 1, q));
    }
  }

  // The group in reading order, as one or more runs. From the first member, each iteration takes
  // the earliest-joined unplaced member with the wanted previous id to the front, then the one with
  // the wanted next id to the back; a direction ends at NULL_CHUNK_ID or when no member has its id.
  // When both have ended with members left, the earliest-joined of those starts the next run.
  std::vector<std::vector<Pos>> _sort_chunk_group(const std::vector<Pos>& group, std::uint32_t group_index) {
    if (group.size() == 1) return {group};
    for (Pos q : group) {
      Slot& slot = slots_[slot_of_pos_[q]];
      if (slot.group != group_index) {
        slot.group = group_index;
        slot.member_head = slot.member_tail = kNone;
      }
      (slot.member_head == kNone ? slot.member_head : next_member_[slot.member_tail]) = q;
      slot.member_tail = q;
    }
    auto take = [&](const Link& link) -> Pos {
      if (link.is_null || link.slot == kNone) return kNone;
      Slot& slot = slots_[link.slot];
      if (slot.group != group_index) return kNone;
      while (slot.member_head != kNone && placed_[slot.member_head])
        slot.member_head = next_member_[slot.member_head];
      const Pos q = slot.member_head;
      if (q != kNone) {
        slot.member_head = next_member_[q];
        placed_[q] = 1;
      }
      return q;
    };

    std::vector<std::vector<Pos>> runs;
    std::size_t left = group.size();
    std::size_t cursor = 0;
    std::vector<Pos> front;
    std::vector<Pos> back;
    while (left > 0) {
      while (placed_[group[cursor]]) ++cursor;
      const Pos start = group[cursor];
      placed_[start] = 1;
      --left;
      front.clear();
      back.clear();
      // One step in one direction: the member with the target id joins `placed`, and its own link
      // in that direction becomes the target; a direction with nothing to take ends.
      auto step = [&](Link& target, bool& open, std::vector<Pos>& placed, const std::vector<Link>& links) {
        if (!open) return;
        const Pos q = take(target);
        if (q == kNone) {
          open = false;
          return;
        }
        placed.push_back(q);
        --left;
        target = links[q];
        open = !target.is_null;
      };
      Link target_prev = prev_[start];
      Link target_next = next_[start];
      bool prev_open = !target_prev.is_null;
      bool next_open = !target_next.is_null;
      while (left > 0 && (prev_open || next_open)) {
        step(target_prev, prev_open, front, prev_);
        step(target_next, next_open, back, next_);
      }
      std::vector<Pos>& run = runs.emplace_back(front.rbegin(), front.rend());
      run.push_back(start);
      run.insert(run.end(), back.begin(), back.end());
    }
    return runs;
  }

  // One run, in reading order, as a new chunk.
  ChunkPtr _merge_chunk_group(const std::vector<Pos>& run) const {
    std::vector<std::string> chunk_ids;
    std::vector<std::string> contents;
    std::vector<const Json*> metadatas;
    chunk_ids.reserve(run.size());
    contents.reserve(run.size());
    metadatas.reserve(run.size());
    for (Pos q : run) {
      chunk_ids.push_back(flattened_[q]->id);
      contents.push_back(flattened_[q]->content);
      metadatas.push_back(&flattened_[q]->metadata);
    }
    std::string id = call_merger(processor_.id_merger_func(), chunk_ids);
    std::string content = call_merger(processor_.content_merger_func(), contents);
    Json metadata = processor_.metadata_merger().merge(metadatas);
    metadata[std::string(MERGED_IDS_METADATA)] = std::move(chunk_ids);
    return std::make_shared<Chunk>(std::move(id), std::move(content), std::move(metadata));
  }

  // The merged chunks that are not covered, in their given order (see the class comment). Coverage
  // is kept per duplicate group and retention per merged chunk, so neither depends on how ids read.
  std::vector<ChunkPtr> _remove_covered_chunks(std::vector<ChunkPtr> merged,
                                               const std::vector<std::vector<Pos>>& parts) const {
    std::vector<std::size_t> order(merged.size());
    for (std::size_t c = 0; c < order.size(); ++c) order[c] = c;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return parts[a].size() > parts[b].size(); });
    std::vector<char> retained(merged.size(), 0);
    std::vector<char> covered(dupe_group_end_.size(), 0);
    for (std::size_t c : order) {
      for (Pos q : parts[c]) {
        const std::uint32_t slot = slot_of_pos_[q];
        const auto begin = groups_of_slot_.begin() + group_offsets_[slot];
        const auto end = groups_of_slot_.begin() + group_offsets_[slot + 1];
        if (!retained[c] && std::none_of(begin, end, [&](std::uint32_t g) { return covered[g] != 0; })) {
          retained[c] = 1;
        }
        std::for_each(begin, end, [&](std::uint32_t g) { covered[g] = 1; });
      }
    }
    std::vector<ChunkPtr> kept;
    for (std::size_t c = 0; c < merged.size(); ++c) {
      if (retained[c]) kept.push_back(std::move(merged[c]));
    }
    return kept;
  }

  const MergingChunkProcessor& processor_;
  std::vector<ChunkPtr> flattened_;
  std::vector<Pos> dupe_group_end_;  // duplicate group g: positions [end[g - 1], end[g])
  SlotIndex slot_index_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> slot_of_pos_;
  std::vector<Pos> next_same_;
  std::vector<Pos> next_member_;
  std::vector<char> placed_;
  std::vector<Link> prev_;
  std::vector<Link> next_;
  std::vector<std::uint32_t> group_offsets_;  // duplicate groups of slot s: [offsets[s], offsets[s + 1])
  std::vector<std::uint32_t> groups_of_slot_;
};

}  // namespace

MergingChunkProcessor::MergingChunkProcessor(
    std::string prev_chunk_id_metadata, std::string next_chunk_id_metadata,
    zorv_core::utils::StringMerger id_merger_func, zorv_core::utils::StringMerger content_merger_func,
    std::shared_ptr<const zorv_core::utils::ChunkMetadataMerger> metadata_merger)
    : prev_chunk_id_metadata_(std::move(prev_chunk_id_metadata)),
      next_chunk_id_metadata_(std::move(next_chunk_id_metadata)),
      id_merger_func_(std::move(id_merger_func)),
      content_merger_func_(std::move(content_merger_func)),
      metadata_merger_(metadata_merger ? std::move(metadata_merger)
                                       : std::make_shared<const zorv_core::utils::ChunkMetadataMerger>()) {}

const zorv_core::utils::StringMerger& MergingChunkProcessor::default_id_merger() {
  static const zorv_core::utils::StringMerger merger = zorv_core::utils::MergerMethod::concatenate();
  return merger;
}

const zorv_core::utils::StringMerger& MergingChunkProcessor::default_content_merger() {
  static const zorv_core::utils::StringMerger merger =
      zorv_core::utils::MergerMethod::merge_overlapping_strings();
  return merger;
}

zorv_host::Task<std::vector<ChunkPtr>> MergingChunkProcessor::_process_chunks(std::vector<ChunkPtr> chunks) {
  co_return MergeRun(*this).process(chunks);
}

}  // namespace zorv_retrieval::chunk_processor
