/*
 * SipHash-2-4: the key is mixed into four state words, the data is absorbed as 8-byte
 * little-endian words with two rounds each, and four more rounds finish it. keyed_hash applies it
 * under a process key drawn from std::random_device the first time it is called.
 */
#include "zorv_host/keyed_hash.hpp"

#include <random>

namespace zorv_host {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() noexcept {
    v0 += v1;
    v1 = rotl(v1, 13) ^ v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = rotl(v1, 17) ^ v2;
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) noexcept {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

// Reads `n` bytes, at most 8, low byte first; "a" with n = 1 gives 0x61.
std::uint64_t load_le(const unsigned char* p, std::size_t n) noexcept {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

std::array<std::uint64_t, 2> process_key() {
  std::random_device device;
  std::array<std::uint64_t, 2> key{};
  // Two draws fill each half, the first shifted into the upper 32 bits.
  for (auto& half : key) half = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  return key;
}

}  // namespace

std::uint64_t siphash24(const std::array<std::uint64_t, 2>& key, std::string_view data) noexcept {
  SipState s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL, key[0] ^ 0x6c7967656e657261ULL,
             key[1] ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  // For 20 bytes, `whole` is 16: two full words, then a last word holding 4 bytes plus 20 in its
  // top byte.
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le(p + i, 8));
  s.absorb(load_le(p + whole, data.size() - whole) | (static_cast<std::uint64_t>(data.size() & 0xff) << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::size_t keyed_hash(std::string_view data) noexcept {
  // Drawn on first use; std::random_device reads the system's entropy source.
  static const std::array<std::uint64_t, 2> key = process_key();
  return static_cast<std::size_t>(siphash24(key, data));
}

}  // namespace zorv_host
