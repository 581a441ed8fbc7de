#pragma once
// SHA-256 digests.

#include <array>
#include <string>
#include <string_view>

namespace zorv_host {

// The 32 bytes of a SHA-256 digest.
using Sha256Digest = std::array<unsigned char, 32>;

// The SHA-256 digest of `data`.
Sha256Digest sha256(std::string_view data);

// The SHA-256 digest of `data` as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view data);

}  // namespace zorv_host
