#pragma once
// A hash index from strings that the caller keeps to the positions it keeps them at.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv_datastore::data_store {

// Open addressing with linear probing over one flat array: each slot holds 32 bits of the key's
// hash and the key's position, so a look-up touches one cache line in the common case and the
// index allocates nothing per key. The keys stay with the caller: `key_of(position)` returns the
// key stored at a position (a `std::string_view` or anything comparable with one). Positions are
// below 2^32 - 1. Keys are never removed.
class StringIndex {
 public:
  static std::uint64_t hash(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

  std::size_t size() const noexcept { return size_; }

  // Makes room for `count` keys without growing again.
  void reserve(std::size_t count) {
    std::size_t capacity = 16;
    while (capacity < 2 * count) capacity *= 2;
    if (capacity > slots_.size()) rehash(capacity);
  }

  // The position of `key`, if present. `hash` is `hash(key)`.
  template <class KeyOf>
  std::optional<std::uint32_t> find(std::string_view key, std::uint64_t hash, const KeyOf& key_of) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint64_t tag = tag_of(hash);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) return std::nullopt;
      if ((slot >> 32) == tag) {
        const auto position = static_cast<std::uint32_t>(slot - 1);
        if (key_of(position) == key) return position;
      }
    }
  }

  // The position of `key`, first recording `position` for it when it is absent; `second` tells
  // whether it was recorded. The caller stores the key at `position` before the next look-up.
  template <class KeyOf>
  std::pair<std::uint32_t, bool> insert(std::string_view key, std::uint64_t hash, std::uint32_t position,
                                        const KeyOf& key_of) {
    if (2 * (size_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
    const std::uint64_t tag = tag_of(hash);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) {
        slots_[i] = (tag << 32) | (std::uint64_t{position} + 1);
        ++size_;
        return {position, true};
      }
      if ((slot >> 32) == tag) {
        const auto found = static_cast<std::uint32_t>(slot - 1);
        if (key_of(found) == key) return {found, false};
      }
    }
  }

 private:
  static std::uint64_t tag_of(std::uint64_t hash) noexcept { return hash >> 32; }

  void rehash(std::size_t capacity) {
    std::vector<std::uint64_t> old(capacity, 0);
    old.swap(slots_);
    const std::size_t mask = capacity - 1;
    for (std::uint64_t slot : old) {
      if (slot == 0) continue;
      std::size_t i = (slot >> 32) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<std::uint64_t> slots_;  // 0 is empty, else (tag << 32) | (position + 1)
  std::size_t size_ = 0;
};

}  // namespace zorv_datastore::data_store
