#pragma once
// What a JSON value being read holds in memory, counted as the readers build it, against the
// caller's budget. Shared by the strict and the lenient reader (and the HTTP client's texts); not
// part of the public interface.
//
// The count follows what the allocator is actually asked for: a value's slot is part of its
// container's block (whose whole capacity counts, a growing block together with the one it
// replaces), and a string, an array or an object adds the heap object nlohmann keeps behind its
// slot, plus a string's characters when they outgrow the inline buffer. Each block is counted as
// the allocator's chunk for it, so many small blocks cost what they really do.

#include <algorithm>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorv_host/keyed_hash.hpp"
#include "zorv_host/value.hpp"

namespace zorv_host::json_memory {

// The chunk the allocator takes for a request of `bytes`: the request and a size word rounded up
// to 16 bytes, at least 32.
constexpr std::size_t chunk(std::size_t bytes) noexcept {
  return bytes == 0 ? 0 : std::max<std::size_t>(32, (bytes + 8 + 15) & ~std::size_t{15});
}

// The characters of a string of `size` bytes held with exact capacity, beside the string object.
constexpr std::size_t characters(std::size_t size) noexcept { return size > 15 ? chunk(size + 1) : 0; }

// What a string, array or object holds behind its slot.
constexpr std::size_t kStringHeap = chunk(sizeof(Json::string_t));
constexpr std::size_t kContainerHeap = std::max(chunk(sizeof(Json::array_t)), chunk(sizeof(Json::object_t)));

// A budget as a reader of an error text takes it in: "256 MiB", "12 KiB", "1000 bytes"; an amount
// of mebibytes that is not whole is cut to a tenth ("255.9 MiB"), never rounded up past it.
inline std::string amount_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024;
  if (bytes >= kMiB) {
    if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    const std::size_t tenths = bytes / kMiB * 10 + bytes % kMiB * 10 / kMiB;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
  }
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

class Budget {
 public:
  explicit Budget(std::size_t limit) noexcept : limit_(limit) {}

  // Counts `bytes` more; false, counting nothing, when that would pass the limit.
  [[nodiscard]] bool charge(std::size_t bytes) noexcept {
    if (bytes > limit_ - held_) return false;
    held_ += bytes;
    return true;
  }
  void release(std::size_t bytes) noexcept { held_ -= std::min(bytes, held_); }

  // A vector block of `element`-byte entries growing from capacity `from` to `to`: the new block
  // is counted while the old one is still held, then the old one is let go.
  [[nodiscard]] bool grow(std::size_t from, std::size_t to, std::size_t element) noexcept {
    if (!charge(chunk(to * element))) return false;
    release(chunk(from * element));
    return true;
  }

  std::size_t limit() const noexcept { return limit_; }
  // The reader's text for a value past the budget.
  std::string exceeded() const { return json_memory_error(limit_); }

 private:
  std::size_t limit_;
  std::size_t held_ = 0;
};

// An object's hash index of its keys, for objects too large to search by a scan: the positions of
// the entries in an open-addressed table of twice their number at least, so a key costs 16 to 32
// bytes (the keys stay in the entries, where `key_at(position)` finds them). What the table holds
// is counted against the reader's budget and let go with it.
class KeyIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  explicit KeyIndex(Budget& budget) noexcept : budget_(&budget) {}
  ~KeyIndex() { budget_->release(chunk(slots_.size() * sizeof(std::size_t))); }
  KeyIndex(const KeyIndex&) = delete;
  KeyIndex& operator=(const KeyIndex&) = delete;

  // The position of `key`, or npos.
  template <class KeyAt>
  std::size_t find(std::string_view key, const KeyAt& key_at) const {
    if (slots_.empty()) return npos;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) return npos;
      if (std::string_view(key_at(slots_[i] - 1)) == key) return slots_[i] - 1;
    }
  }

  // Adds the entry at `position`, whose key the index does not hold yet; false, adding nothing,
  // when the table would have to grow past the budget.
  template <class KeyAt>
  [[nodiscard]] bool add(std::size_t position, const KeyAt& key_at) {
    if ((count_ + 1) * 2 > slots_.size()) {
      const std::size_t size = std::max<std::size_t>(64, slots_.size() * 2);
      if (!budget_->grow(slots_.size(), size, sizeof(std::size_t))) return false;
      std::vector<std::size_t> old(size, 0);
      old.swap(slots_);
      for (std::size_t slot : old) {
        if (slot != 0) insert(slot - 1, key_at(slot - 1));
      }
    }
    insert(position, key_at(position));
    ++count_;
    return true;
  }

 private:
  // Keyed, so that a reply cannot bring keys chosen to share a slot.
  static std::size_t hash(std::string_view key) noexcept { return keyed_hash(key); }

  void insert(std::size_t position, std::string_view key) noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash(key) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = position + 1;
  }

  Budget* budget_;
  std::vector<std::size_t> slots_;  // position + 1; 0 is empty
  std::size_t count_ = 0;
};

// The capacity a vector at `capacity` grows to when full.
constexpr std::size_t grown_capacity(std::size_t capacity, std::size_t least) noexcept {
  return std::max(least, capacity * 2);
}

}  // namespace zorv_host::json_memory
