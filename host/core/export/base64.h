// Strict standard Base64 ("+" and "/" alphabet, "=" padding to a multiple of four characters).
// Strict means one text per byte sequence: no line breaks or spaces, padding exactly where it
// belongs, and the unused low bits of the last data character must be zero.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pindral {

// The number of bytes `text` decodes to, or nothing when it is not strict standard Base64.
// Checks the whole text without allocating, so a list can be validated before decoding.
std::optional<std::size_t> strictBase64DecodedSize(std::string_view text);

// Decodes `text` into `out` (replacing its contents); false when it is not strict Base64.
bool decodeBase64Strict(std::string_view text, std::string& out);

}  // namespace pindral
