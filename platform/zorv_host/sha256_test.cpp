/*
 * Checks the SHA-256 helpers against known digests: empty, short, two-block and million-byte
 * inputs, text with an embedded NUL and multi-byte UTF-8, and that the raw digest's bytes agree
 * with the hex form.
 */
#include "zorv_host/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorv_host {
namespace {

TEST(Sha256Test, StandardVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256Test, HashesEveryByteOfTheText) {
  // An embedded NUL and UTF-8 text are hashed byte for byte.
  EXPECT_EQ(sha256_hex(std::string("a\0b", 3)),
            "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
  EXPECT_EQ(sha256_hex("h\xC3\xA9llo"), "3c48591d8d098a4538f5e013dfcf406e948eac4d3277b10bf614e295d6068179");
}

TEST(Sha256Test, RawDigestIsTheHexDigestsBytes) {
  const Sha256Digest digest = sha256("abc");
  // 0xBA and 0xAD are the first and last byte pairs of the "abc" hex digest checked above.
  EXPECT_EQ(digest.front(), 0xBA);
  EXPECT_EQ(digest.back(), 0xAD);
  EXPECT_NE(sha256("abc"), sha256("abd"));
}

}  // namespace
}  // namespace zorv_host
