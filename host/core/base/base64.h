// Standard Base64 with padding ("+" and "/" alphabet), and the SHA-256 digest in that form as
// content policies name hashed sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pindral {

std::string base64Encode(const std::uint8_t* data, std::size_t size);

inline std::string base64Encode(std::string_view bytes) {
  return base64Encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string sha256Base64(std::string_view bytes);

}  // namespace pindral
