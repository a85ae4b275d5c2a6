/*
 * Base64 through OpenSSL's EVP_EncodeBlock, and the SHA-256 digest of a byte string encoded that
 * way.
 */
#include "core/base/base64.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace pindral {

std::string base64Encode(const std::uint8_t* data, std::size_t size) {
  // Four characters for each three bytes, rounded up, plus one for the NUL the encoder writes; 32
  // digest bytes give 45, resized to 44.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string sha256Base64(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return base64Encode(digest, sizeof digest);
}

}  // namespace pindral
