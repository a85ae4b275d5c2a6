#include "core/export/base64.h"

#include <array>
#include <cstdint>

namespace pindral {
namespace {

constexpr std::uint8_t kInvalid = 0x80;

constexpr std::array<std::uint8_t, 256> makeTable() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}
constexpr std::array<std::uint8_t, 256> kTable = makeTable();

inline std::uint8_t value(char c) { return kTable[static_cast<unsigned char>(c)]; }

}  // namespace

std::optional<std::size_t> strictBase64DecodedSize(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return 0;
  if (n % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (text[n - 1] == '=') pad = text[n - 2] == '=' ? 2 : 1;
  // Every character before the padding must be in the alphabet. OR-ing the table values lets
  // the compiler vectorise the scan; any invalid character sets the high bit.
  const std::size_t dataLen = n - pad;
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < dataLen; ++i) acc |= value(text[i]);
  if (acc & kInvalid) return std::nullopt;
  // The last data character carries bits beyond the last whole byte; strict form wants them 0.
  const std::uint8_t last = value(text[dataLen - 1]);
  if (pad == 1 && (last & 0x03) != 0) return std::nullopt;
  if (pad == 2 && (last & 0x0F) != 0) return std::nullopt;
  return n / 4 * 3 - pad;
}

bool decodeBase64Strict(std::string_view text, std::string& out) {
  std::optional<std::size_t> size = strictBase64DecodedSize(text);
  if (!size) return false;
  out.resize(*size);
  if (*size == 0) return true;
  char* dst = out.data();
  const std::size_t fullQuads = (text.size() / 4) - 1;
  const char* src = text.data();
  for (std::size_t q = 0; q < fullQuads; ++q, src += 4, dst += 3) {
    std::uint32_t v = (std::uint32_t{value(src[0])} << 18) | (std::uint32_t{value(src[1])} << 12) |
                      (std::uint32_t{value(src[2])} << 6) | std::uint32_t{value(src[3])};
    dst[0] = static_cast<char>(v >> 16);
    dst[1] = static_cast<char>(v >> 8);
    dst[2] = static_cast<char>(v);
  }
  // The last quad may hold padding; "=" counts as zero bits, already checked above.
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 6) | (src[i] == '=' ? 0u : value(src[i]));
  const std::size_t tail = *size - fullQuads * 3;
  dst[0] = static_cast<char>(v >> 16);
  if (tail > 1) dst[1] = static_cast<char>(v >> 8);
  if (tail > 2) dst[2] = static_cast<char>(v);
  return true;
}

}  // namespace pindral
