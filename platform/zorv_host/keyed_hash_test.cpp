#include "zorv_host/keyed_hash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Digests of the reference key 00 01 ... 0f, as OpenSSL's SIPHASH MAC gives them (its bytes read
// little-endian); the first two are the algorithm's published test vectors.
TEST(KeyedHash, SipHash24MatchesReferenceDigests) {
  const std::array<std::uint64_t, 2> key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  struct Case {
    std::string data;
    std::uint64_t digest;
  };
  const Case cases[] = {
      {"", 0x726fdb47dd0e0e31ULL},
      {std::string("\x00\x01\x02\x03\x04\x05\x06\x07", 8), 0x93f5f5799a932462ULL},
      {"a", 0x2ba3e8e9a71148caULL},
      {"hello, keyed world", 0x8474e5a91093e3b7ULL},
      {"0123456789abcdef0123", 0x798b8dd5b522443eULL},
  };
  for (const auto& c : cases) EXPECT_EQ(zorv_host::siphash24(key, c.data), c.digest) << c.data;
}

TEST(KeyedHash, TheProcessKeyIsNotTheZeroKey) {
  const std::string text = "a key of a reply";
  EXPECT_EQ(zorv_host::keyed_hash(text), zorv_host::keyed_hash(text));
  EXPECT_NE(zorv_host::keyed_hash(text), zorv_host::siphash24({0, 0}, text));
}

}  // namespace
