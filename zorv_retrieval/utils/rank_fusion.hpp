#pragma once
// Weighted reciprocal rank fusion of several ranked lists of items.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zorv_core/schema/chunk.hpp"
#include "zorv_host/errors.hpp"

namespace zorv_retrieval::utils {

namespace fusion_detail {

template <class T>
concept PointerLike = requires(const T& item) {
  *item;
  static_cast<bool>(item);
};

// The object behind an item: the pointee for pointer-like items, the item itself otherwise.
template <class T>
decltype(auto) object_of(T& item) {
  if constexpr (PointerLike<std::remove_const_t<T>>) {
    return (*item);
  } else {
    return (item);
  }
}

// rank + rank_constant as a double, the exact sum rounded once, whatever the constant (the sum
// of two 64-bit integers may not fit in one). ZeroDivisionError when the sum is exactly zero.
inline double rank_denominator(std::int64_t rank, std::int64_t rank_constant) {
  if (rank_constant == -rank) throw zorv_host::ZeroDivisionError("float division by zero");
  // rank >= 1: with a non-negative constant the sum fits in 64 unsigned bits; with a negative one
  // the signed sum cannot overflow.
  if (rank_constant >= 0) return static_cast<double>(static_cast<std::uint64_t>(rank) + static_cast<std::uint64_t>(rank_constant));
  return static_cast<double>(rank + rank_constant);
}

}  // namespace fusion_detail

// Anything with a string `id` and a `score` that can be set to a float, reached directly or
// through a pointer (`ChunkPtr` qualifies).
template <class T>
concept Fuseable = requires(T& item, double score) {
  { fusion_detail::object_of(item).id } -> std::convertible_to<std::string_view>;
  fusion_detail::object_of(item).score = score;
};

static_assert(Fuseable<zorv_core::schema::ChunkPtr>);

// A type that meets `Fuseable`: `FuseableT<T>` is `T` itself, and naming it checks the constraint.
template <Fuseable T>
using FuseableT = T;

// The run-time check of an item: a pointer-like item must point at something; any other item that
// meets `Fuseable` has both members by construction.
template <Fuseable T>
bool is_fuseable_item(const T& item) {
  if constexpr (fusion_detail::PointerLike<T>) {
    return static_cast<bool>(item);
  } else {
    return true;
  }
}

// A lazy view over `range` that keeps the first element of each key, in order. Each iterator has a
// fresh set of seen keys, and `key` runs once per element, when that element is reached.
template <std::ranges::input_range R, class KeyFn>
requires std::ranges::view<R>
class unique_by_key_view : public std::ranges::view_base {  // view_interface trips clang 14 + libstdc++ 12
  using Element = std::ranges::range_reference_t<R>;
  using Key = std::decay_t<std::invoke_result_t<KeyFn&, Element>>;

 public:
  class iterator {
   public:
    using value_type = std::ranges::range_value_t<R>;
    using difference_type = std::ptrdiff_t;
    using iterator_concept = std::input_iterator_tag;

    iterator() = default;
    iterator(unique_by_key_view* parent, std::ranges::iterator_t<R> current)
        : parent_(parent), current_(std::move(current)), seen_(std::make_shared<std::unordered_set<Key>>()) {
      skip_seen();
    }
    Element operator*() const { return *current_; }
    iterator& operator++() {
      ++current_;
      skip_seen();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& it, std::default_sentinel_t) { return it.at_end(); }

   private:
    bool at_end() const { return current_ == std::ranges::end(parent_->base_); }
    void skip_seen() {
      auto end = std::ranges::end(parent_->base_);
      for (; current_ != end; ++current_) {
        if (seen_->insert(std::invoke(parent_->key_, *current_)).second) return;
      }
    }
    unique_by_key_view* parent_ = nullptr;
    std::ranges::iterator_t<R> current_{};
    std::shared_ptr<std::unordered_set<Key>> seen_;
  };

  unique_by_key_view(R base, KeyFn key) : base_(std::move(base)), key_(std::move(key)) {}
  iterator begin() { return iterator(this, std::ranges::begin(base_)); }
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  R base_;
  KeyFn key_;
};

template <std::ranges::viewable_range R, class KeyFn>
auto unique_by_key(R&& range, KeyFn key) {
  using View = std::views::all_t<R>;
  return unique_by_key_view<View, KeyFn>(std::views::all(std::forward<R>(range)), std::move(key));
}

namespace fusion_detail {

// The working memory of one fusion, kept per thread from call to call so that a fusion touches
// warm pages and allocates nothing once the buffers have grown.
//
// Each occurrence of an item (list after list, item after item) gets its id's bytes copied into
// `id_bytes`, its hash and its term w / (r + k). An open-addressing table of (tag, entry) slots
// maps ids to entries; an entry is a distinct id with its fused score and its first occurrence.
struct Scratch {
  struct Occurrence {
    std::uint64_t hash;
    std::size_t offset;  // of the id in id_bytes
    std::uint32_t length;
    double term;
  };
  struct Slot {
    std::uint32_t tag;    // the hash's high half
    std::uint32_t entry;  // entry index + 1; 0 for an empty slot
  };
  struct Entry {
    double score;
    std::uint32_t first;  // first occurrence; entries are made in first-occurrence order
  };

  std::vector<char> id_bytes;
  std::vector<Occurrence> occurrences;
  std::vector<const void*> items;  // occurrence -> the caller's item
  std::vector<Slot> slots;
  std::vector<Entry> entries;
  bool busy = false;
};

// This thread's scratch, or null when a fusion on this thread is using it already.
Scratch* acquire_scratch() noexcept;
void release_scratch(Scratch* scratch) noexcept;

std::uint64_t hash_id(std::string_view id) noexcept;

// Scores the recorded occurrences into `scratch.entries` and sorts them: fused score highest
// first, NaN last, ties by first occurrence.
void fuse_occurrences(Scratch& scratch);

}  // namespace fusion_detail

// Fuses ranked lists (each best first) into one ranking: an item at rank r (from 1) of the list
// with weight w adds w / (r + rank_constant) to the fused score of its id. Returns every distinct
// id once, as the first object met with that id (earliest list, first position), ordered by fused
// score, highest first, ties in order of first appearance. With `set_scores` each returned item's
// score becomes its fused score. Weights and the rank constant are used as given; r + rank_constant
// is taken exactly and divided as a float.
//
// Raises ValueError when the counts of lists and weights differ (unless there are no lists),
// ZeroDivisionError when a rank plus the rank constant is zero, and AttributeError for a null item;
// no item is changed then.
template <Fuseable FuseableT>
std::vector<FuseableT> weighted_reciprocal_rank(const std::vector<std::vector<FuseableT>>& doc_lists,
                                                const std::vector<double>& weights,
                                                std::int64_t rank_constant = 60, bool set_scores = false) {
  if (doc_lists.empty()) return {};
  if (doc_lists.size() != weights.size()) {
    throw zorv_host::ValueError("Number of rank lists (" + std::to_string(doc_lists.size()) +
                                ") must equal number of weights (" + std::to_string(weights.size()) + ").");
  }

  fusion_detail::Scratch local;
  fusion_detail::Scratch* scratch = fusion_detail::acquire_scratch();
  struct Release {
    fusion_detail::Scratch* scratch;
    ~Release() { fusion_detail::release_scratch(scratch); }
  } release{scratch};
  fusion_detail::Scratch& s = scratch ? *scratch : local;

  // First pass, in list order then item order: each item's id is read once, copied and hashed.
  std::size_t total = 0;
  for (const auto& list : doc_lists) total += list.size();
  s.occurrences.clear();
  s.items.clear();
  s.id_bytes.clear();
  s.occurrences.reserve(total);
  s.items.reserve(total);
  for (std::size_t i = 0; i < doc_lists.size(); ++i) {
    const double weight = weights[i];
    std::int64_t rank = 0;
    for (const auto& item : doc_lists[i]) {
      const double denominator = fusion_detail::rank_denominator(++rank, rank_constant);
      if (!is_fuseable_item(item)) throw zorv_host::AttributeError("'NoneType' object has no attribute 'id'");
      const std::string_view id = fusion_detail::object_of(item).id;
      s.occurrences.push_back({fusion_detail::hash_id(id), s.id_bytes.size(), static_cast<std::uint32_t>(id.size()),
                               weight / denominator});
      s.id_bytes.insert(s.id_bytes.end(), id.begin(), id.end());
      s.items.push_back(&item);
    }
  }

  fusion_detail::fuse_occurrences(s);

  std::vector<FuseableT> result;
  result.reserve(s.entries.size());
  for (const auto& entry : s.entries) {
    result.push_back(*static_cast<const FuseableT*>(s.items[entry.first]));
    if (set_scores) fusion_detail::object_of(result.back()).score = entry.score;
  }
  return result;
}

extern template std::vector<zorv_core::schema::ChunkPtr> weighted_reciprocal_rank(
    const std::vector<std::vector<zorv_core::schema::ChunkPtr>>&, const std::vector<double>&, std::int64_t,
    bool);

}  // namespace zorv_retrieval::utils
