// Saving one note or drawing to a file the user picked, without ever leaving a half-written
// file under the chosen name.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace pindral {

inline constexpr std::size_t kMaxDrawingBase64 = 14'680'064;
inline constexpr std::size_t kMaxDrawingBytes = 10'485'760;
inline constexpr const char* kMarkdownTempPrefix = ".pindral-export-";
inline constexpr const char* kDrawingTempPrefix = ".pindral-drawing-";

// Writes `bytes` to a new temporary file "<tempPrefix><random number>" (0600, made exclusively)
// in the destination's folder, flushes and closes it, renames it over `destination` and flushes
// the folder. On failure the temporary file is removed and the destination is untouched.
Status safeWrite(const std::string& destination, std::string_view bytes,
                 const std::string& tempPrefix);

// The last element of a "/"-separated name; trailing slashes are ignored.
std::string lastPathElement(std::string_view name);

}  // namespace pindral
