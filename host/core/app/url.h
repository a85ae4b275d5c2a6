// A small URL reader for the links the host accepts: it splits a URL into its parts the way a
// browser's address parser would, keeping the escaped path and fragment as written and their
// decoded forms beside them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pindral {

struct ParsedUrl {
  std::string scheme;  // lower-cased
  bool hasAuthority = false;
  bool hasUserInfo = false;
  std::string host;  // host and port as written, e.g. "example.com:8443"
  std::string escapedPath;
  std::string path;  // decoded
  std::string query;  // without "?"
  std::string escapedFragment;
  std::string fragment;  // decoded
};

// Fails on control characters, spaces, malformed escapes and malformed authorities.
std::optional<ParsedUrl> parseUrl(std::string_view text);

// Percent-encodes what may not stand in a path (or fragment) as it is.
std::string escapePathText(std::string_view decoded);

}  // namespace pindral
