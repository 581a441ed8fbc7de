#include "zorv_host/sha256.hpp"

#include <openssl/evp.h>

#include "zorv_host/errors.hpp"

namespace zorv_host {
namespace {

// Fetched once: `EVP_Digest` with `EVP_sha256()` looks the algorithm up again on every call, which
// costs more than hashing a short text.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

Sha256Digest sha256(std::string_view data) {
  Sha256Digest digest{};
  unsigned int size = 0;
  const EVP_MD* md = sha256_md();
  if (md == nullptr || EVP_Digest(data.data(), data.size(), digest.data(), &size, md, nullptr) != 1 ||
      size != digest.size()) {
    throw RuntimeError("SHA-256 digest failed");
  }
  return digest;
}

std::string sha256_hex(std::string_view data) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  const Sha256Digest digest = sha256(data);
  std::string out;
  out.reserve(2 * digest.size());
  for (unsigned char byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0Fu];
  }
  return out;
}

}  // namespace zorv_host
