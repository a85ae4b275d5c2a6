// A bound on how deeply JSON text may nest. JSON from a page or from a file that other programs
// write is checked against it before it is parsed into a tree or serialised again: the tree's
// serializer recurses once per level, so a text of a few hundred kilobytes of "[" would otherwise
// exhaust a thread's stack.
#pragma once

#include <cstddef>
#include <string_view>

namespace pindral {

// Deeper than any JSON the app, the page or the agents' settings files use.
inline constexpr std::size_t kMaxJsonNesting = 512;

// True when no object or array in `text` lies more than `limit` levels deep. Brackets inside
// strings do not count. The text need not be valid JSON; this only bounds what a parser would
// see, so it stops at the first level past the limit.
bool jsonNestingWithin(std::string_view text, std::size_t limit = kMaxJsonNesting);

}  // namespace pindral
