#pragma once
// Hashing of outside text for hash tables that an adversary fills.
//
// A hash with a fixed, known key lets whoever writes the keys (a service's reply, a model's answer)
// pick many that share a slot ahead of time, turning each lookup into a scan. `keyed_hash` is
// SipHash-2-4 under a key drawn at random once per process, so such keys cannot be precomputed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zorv_host {

// SipHash-2-4 of `data` under the 128-bit `key` (two little-endian halves).
std::uint64_t siphash24(const std::array<std::uint64_t, 2>& key, std::string_view data) noexcept;

// SipHash-2-4 of `data` under this process's random key.
std::size_t keyed_hash(std::string_view data) noexcept;

// `keyed_hash` as the hasher of an unordered container of strings.
struct KeyedStringHash {
  std::size_t operator()(std::string_view data) const noexcept { return keyed_hash(data); }
};

}  // namespace zorv_host
