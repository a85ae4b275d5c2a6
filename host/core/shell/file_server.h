// The shell's file server over the carried tree: answers GET and HEAD for files by their URL
// path, with a content type taken from the file name. A missing file gets a plain 404.
#pragma once

#include <string_view>

#include "core/shell/carried_tree.h"
#include "core/shell/http.h"

namespace pindral {

Handler fileServer(CarriedTree root);

std::string_view contentTypeFor(std::string_view path);

// Decodes %XX escapes of a URL path; fails on a malformed escape or an encoded NUL.
std::optional<std::string> unescapePath(std::string_view path);

}  // namespace pindral
