#pragma once
// Weighted reciprocal rank fusion of several ranked lists of items.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <memory_resource>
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

// Fuses ranked lists (each best first) into one ranking: an item at rank r (from 1) of the list
// with weight w adds w / (r + rank_constant) to the fused score of its id. Returns every distinct
// id once, as the first object met with that id (earliest list, first position), ordered by fused
// score, highest first, ties in order of first appearance. With `set_scores` each returned item's
// score becomes its fused score. Weights and the rank constant are used as given.
//
// Raises ValueError when the counts of lists and weights differ (unless there are no lists),
// ZeroDivisionError when a rank plus the rank constant is zero, and AttributeError for a null item.
template <Fuseable FuseableT>
std::vector<FuseableT> weighted_reciprocal_rank(const std::vector<std::vector<FuseableT>>& doc_lists,
                                                const std::vector<double>& weights,
                                                std::int64_t rank_constant = 60, bool set_scores = false) {
  if (doc_lists.empty()) return {};
  if (doc_lists.size() != weights.size()) {
    throw zorv_host::ValueError("Number of rank lists (" + std::to_string(doc_lists.size()) +
                                ") must equal number of weights (" + std::to_string(weights.size()) + ").");
  }

  auto id_of = [](const FuseableT& item) -> std::string_view {
    if (!is_fuseable_item(item)) throw zorv_host::AttributeError("'NoneType' object has no attribute 'id'");
    return fusion_detail::object_of(item).id;
  };

  // One pass scores and de-duplicates at once: `index` maps an id to its entry, and entries stand
  // in order of first appearance, holding the first object met with that id. Terms are added in
  // list order, then item order.
  struct Ranked {
    const FuseableT* item;
    double score;
  };
  std::size_t total = 0;
  for (const auto& list : doc_lists) total += list.size();
  std::vector<Ranked> ranked;
  ranked.reserve(total);
  // The map's nodes come from one arena, released at once when the fusion returns.
  std::pmr::monotonic_buffer_resource arena;
  std::pmr::unordered_map<std::string_view, std::size_t> index(&arena);
  index.reserve(total);
  for (std::size_t i = 0; i < doc_lists.size(); ++i) {
    const double weight = weights[i];
    std::int64_t rank = 1;
    for (const auto& item : doc_lists[i]) {
      const std::int64_t denominator = rank++ + rank_constant;
      if (denominator == 0) throw zorv_host::ZeroDivisionError("float division by zero");
      auto [slot, inserted] = index.try_emplace(id_of(item), ranked.size());
      if (inserted) ranked.push_back({&item, 0.0});
      ranked[slot->second].score += weight / static_cast<double>(denominator);
    }
  }
  // Highest first; a NaN score (from NaN or infinite weights) sorts last instead of breaking the
  // comparator's ordering.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (std::isnan(a.score)) return false;
    return std::isnan(b.score) || a.score > b.score;
  });

  std::vector<FuseableT> result;
  result.reserve(ranked.size());
  for (const auto& entry : ranked) {
    result.push_back(*entry.item);
    if (set_scores) fusion_detail::object_of(result.back()).score = entry.score;
  }
  return result;
}

extern template std::vector<zorv_core::schema::ChunkPtr> weighted_reciprocal_rank(
    const std::vector<std::vector<zorv_core::schema::ChunkPtr>>&, const std::vector<double>&, std::int64_t,
    bool);

}  // namespace zorv_retrieval::utils
