#pragma once
// Weighted reciprocal rank fusion of several ranked lists of items.

#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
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

// The denominators rank + rank_constant of a list of `count` items, for the ranks from 1 up: the
// exact sum rounded once to a double, whatever the constant (the sum of two 64-bit integers may
// not fit in one). `usable` is how many leading ranks have a non-zero sum: `count`, unless a rank
// plus the constant is zero.
struct Denominators {
  Denominators(std::int64_t rank_constant, std::size_t count) : constant(rank_constant) {
    // Below 2^52 in size, rank and constant as doubles add exactly.
    constexpr std::int64_t kExact = std::int64_t{1} << 52;
    exact = constant > -kExact && constant < kExact && count < static_cast<std::size_t>(kExact);
    const std::uint64_t zero_rank = 0 - static_cast<std::uint64_t>(constant);  // the rank with sum 0
    usable = constant < 0 && zero_rank <= count ? static_cast<std::size_t>(zero_rank - 1) : count;
  }
  // The denominator at index `j`, rank j + 1; j < usable.
  double operator()(std::size_t j) const noexcept {
    if (exact) return static_cast<double>(j + 1) + static_cast<double>(constant);
    const std::uint64_t rank = j + 1;
    // With a non-negative constant the sum fits in 64 unsigned bits; with a negative one the signed
    // sum cannot overflow.
    if (constant >= 0) return static_cast<double>(rank + static_cast<std::uint64_t>(constant));
    return static_cast<double>(static_cast<std::int64_t>(rank) + constant);
  }

  std::int64_t constant;
  bool exact;
  std::size_t usable;
};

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

// Memory kept from call to call for objects of implicit-lifetime types, which a `std::byte` array
// creates as they are used.
class Storage {
 public:
  template <class T>
  T* as() const noexcept {
    return std::launder(static_cast<T*>(static_cast<void*>(bytes_.get())));
  }
  std::size_t size() const noexcept { return size_; }
  // Makes room for at least `size` bytes; the contents are lost when it grows.
  void reserve(std::size_t size);
  // Grows to at least `size` bytes, keeping the first `keep`.
  void grow(std::size_t size, std::size_t keep);
  void release() noexcept;

 private:
  std::unique_ptr<std::byte[]> bytes_;
  std::size_t size_ = 0;
};

// The working memory of one fusion, kept per thread from call to call so that a fusion touches
// warm pages and allocates nothing once its buffers have grown.
//
// A first sequential pass appends one record per occurrence of an item (list after list, item
// after item) to one buffer of 8-byte words: a `Record` header, then the id's bytes in whole words,
// the last one zero-padded. `fuse` then inserts the records into an open-addressing table of
// (hash tag, record) slots, probes prefetched ahead: the first record of each id becomes its entry
// and sums the terms of the later ones. Last it sorts the entries on (fused score, first position).
class Scratch {
 public:
  struct Record {
    double score;          // this occurrence's term; on the first record of an id, the fused score
    std::uint64_t hash;    // of the id
    const void* item;      // the caller's item
    std::uint64_t length;  // of the id, in bytes
  };
  static constexpr std::size_t kHeaderWords = sizeof(Record) / sizeof(std::uint64_t);

  // An entry of the ranking: `key` orders fused scores highest first, NaN last; `record` (the
  // position of the id's first record) orders equal scores by first appearance.
  struct Ranked {
    std::uint64_t key;
    std::uint64_t record;
  };

  // Starts a fusion of `occurrences` items.
  void begin(std::size_t occurrences);

  void append(double term, const void* item, std::string_view id) {
    const std::size_t length = id.size();
    const std::size_t need = kHeaderWords + (length + 7) / 8;
    if (need > capacity_ - used_) grow(need);
    std::uint64_t* at = words() + used_;
    // The id goes in word by word, built in registers and hashed on the way: a word read back
    // right after a byte copy would wait for the copy's stores.
    std::uint64_t* out = at + kHeaderWords;
    std::uint64_t hash = length * 0x9e3779b97f4a7c15ULL;
    const char* bytes = id.data();
    std::size_t left = length;
    for (; left >= 8; left -= 8, bytes += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes, 8);
      *out++ = word;
      hash = mix(hash, word);
    }
    if (left != 0) {
      const std::uint64_t word = tail_word(bytes, left);
      *out = word;
      hash = mix(hash, word);
    }
    ::new (static_cast<void*>(at)) Record{term, finish(hash), item, length};
    used_ += need;
    ++records_;
  }

  // Sums the terms of each id into its first record and ranks the ids (see `ranked`).
  void fuse();

  // The distinct ids, best first, after `fuse`.
  std::span<const Ranked> ranked() const noexcept { return {ranked_data_, ranked_size_}; }

  const Record& record(std::uint64_t word) const noexcept {
    return *std::launder(reinterpret_cast<const Record*>(words() + word));
  }

  // Gives back memory above what a typical fusion needs, so that one huge fusion does not pin it.
  void trim() noexcept;

  bool busy = false;

 private:
  std::uint64_t* words() const noexcept { return records_buffer_.as<std::uint64_t>(); }
  Record& at(std::uint64_t word) noexcept { return *std::launder(reinterpret_cast<Record*>(words() + word)); }
  std::uint64_t next(std::uint64_t word) const noexcept { return word + kHeaderWords + (record(word).length + 7) / 8; }
  bool same_id(const Record& a, const Record& b) const noexcept;
  void grow(std::size_t need);

  // The last 1 to 8 bytes of an id as one word, zero-padded, read without going past its end.
  static std::uint64_t tail_word(const char* bytes, std::size_t count) noexcept {
    const auto byte = [bytes](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i); };
    if (count < 4) return byte(0) | byte(count / 2) | byte(count - 1);
    std::uint32_t low, high;
    std::memcpy(&low, bytes, 4);
    std::memcpy(&high, bytes + count - 4, 4);  // overlaps `low` by 8 - count bytes, which agree
    return low | std::uint64_t{high} << (8 * (count - 4));
  }

  // A multiply-xorshift hash over an id's words, seeded with its length.
  static std::uint64_t mix(std::uint64_t hash, std::uint64_t word) noexcept {
    hash = (hash ^ word) * 0xbf58476d1ce4e5b9ULL;
    return hash ^ (hash >> 31);
  }
  static std::uint64_t finish(std::uint64_t hash) noexcept {
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    return hash ^ (hash >> 33);
  }

  Storage records_buffer_;
  std::size_t capacity_ = 0;  // in words
  std::size_t used_ = 0;      // in words
  std::size_t records_ = 0;
  // The table's slots while the ids are summed; then the sort's second buffer, which it can hold:
  // two slots per record take as many bytes as one `Ranked` entry per record.
  Storage table_;
  std::vector<Ranked> ranked_;
  const Ranked* ranked_data_ = nullptr;  // in `ranked_` or `table_`, wherever the sort left it
  std::size_t ranked_size_ = 0;
};

// This thread's scratch, or null when a fusion on this thread is using it already.
Scratch* acquire_scratch() noexcept;
void release_scratch(Scratch* scratch) noexcept;

// Prefetches the cache lines an object spans (a string's own characters, when short, lie inside it).
template <class T>
void prefetch_object(const T* object) noexcept {
  const auto* first = reinterpret_cast<const char*>(object);
  __builtin_prefetch(first);
  if constexpr (sizeof(T) > 1) __builtin_prefetch(first + sizeof(T) - 1);
}

// How many items ahead the passes over the caller's items prefetch.
inline constexpr std::size_t kItemsAhead = 32;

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
  using fusion_detail::kItemsAhead;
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
  s.begin(total);
  for (std::size_t i = 0; i < doc_lists.size(); ++i) {
    const double weight = weights[i];
    const FuseableT* items = doc_lists[i].data();
    const std::size_t count = doc_lists[i].size();
    const fusion_detail::Denominators denominators(rank_constant, count);
    for (std::size_t j = 0; j < denominators.usable; ++j) {
      if constexpr (fusion_detail::PointerLike<FuseableT>) {
        if (j + kItemsAhead < count && items[j + kItemsAhead]) {
          fusion_detail::prefetch_object(std::addressof(fusion_detail::object_of(items[j + kItemsAhead]).id));
        }
      }
      const FuseableT& item = items[j];
      if (!is_fuseable_item(item)) throw zorv_host::none_has_no_attribute("id");
      const auto& object = fusion_detail::object_of(item);
      s.append(weight / denominators(j), std::addressof(item), std::string_view(object.id));
    }
    if (denominators.usable < count) {  // the item whose rank plus the constant is zero
      if (!is_fuseable_item(items[denominators.usable])) {
        throw zorv_host::none_has_no_attribute("id");
      }
      throw zorv_host::ZeroDivisionError("float division by zero");
    }
  }

  s.fuse();

  // The result, in ranked order. Each entry's record, item and object are random accesses, each
  // found through the one before: they are fetched in stages, `kItemsAhead` entries apart.
  const auto ranked = s.ranked();
  const auto item_at = [&](std::size_t j) -> const FuseableT& {
    return *static_cast<const FuseableT*>(s.record(ranked[j].record).item);
  };
  std::vector<FuseableT> result;
  result.reserve(ranked.size());
  for (std::size_t j = 0; j < ranked.size(); ++j) {
    if (j + 3 * kItemsAhead < ranked.size()) __builtin_prefetch(&s.record(ranked[j + 3 * kItemsAhead].record));
    if (j + 2 * kItemsAhead < ranked.size()) __builtin_prefetch(&item_at(j + 2 * kItemsAhead));
    if constexpr (fusion_detail::PointerLike<FuseableT>) {
      if (j + kItemsAhead < ranked.size()) {
        const auto& object = fusion_detail::object_of(item_at(j + kItemsAhead));
        // Copying the item writes its reference counts: for an object made by `make_shared` they
        // lie just before it, possibly on the cache line before.
        __builtin_prefetch(reinterpret_cast<const char*>(std::addressof(object)) - 8, 1);
        __builtin_prefetch(std::addressof(object), 1);
        if (set_scores) __builtin_prefetch(std::addressof(object.score), 1);
      }
    }
    result.push_back(item_at(j));
    if (set_scores) fusion_detail::object_of(result.back()).score = s.record(ranked[j].record).score;
  }
  return result;
}

extern template std::vector<zorv_core::schema::ChunkPtr> weighted_reciprocal_rank(
    const std::vector<std::vector<zorv_core::schema::ChunkPtr>>&, const std::vector<double>&, std::int64_t,
    bool);

}  // namespace zorv_retrieval::utils
