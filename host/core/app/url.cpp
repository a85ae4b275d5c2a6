/*
 * Reads the URLs the host accepts into their parts and percent-encodes path text. parseUrl first
 * rejects control characters, DEL and spaces, then takes off the scheme, the fragment, the query
 * and an optional "//" authority, in that order; what is left is the path. The fragment and the
 * path are each decoded, and each keeps an escaped form: the text as written when it is already
 * well formed, or else one rebuilt from the decoded text by escapePathText.
 */
#include "core/app/url.h"

#include <cctype>

#include "core/shell/file_server.h"

namespace pindral {
namespace {

// The unreserved and sub-delimiter characters of RFC 3986 plus ':' and '@', that is every path
// character except '%'.
bool isUnreservedOrSub(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '@':
      return true;
    default:
      return false;
  }
}

// True when `raw` is already a valid escaped form: only allowed characters and %XX escapes.
bool validEscaped(std::string_view raw, bool allowSlashAndQuery) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // A '%' needs two hex digits after it, so a trailing "%4" or a "%G1" fails; when they are
    // there, the loop skips past them.
    if (c == '%') {
      if (i + 2 >= raw.size() || !std::isxdigit(static_cast<unsigned char>(raw[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
        return false;
      }
      i += 2;
    } else if (c == '/' || (allowSlashAndQuery && c == '?')) {
      continue;
    } else if (!isUnreservedOrSub(c)) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> decode(std::string_view raw) {
  // Every escape is checked before anything is built, so a malformed one gives nullopt and never a
  // partly decoded string.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && (i + 2 >= raw.size() || !std::isxdigit(static_cast<unsigned char>(raw[i + 1])) ||
                          !std::isxdigit(static_cast<unsigned char>(raw[i + 2])))) {
      return std::nullopt;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%') {
      // Two hex digits read in base 16, e.g. "%2F" gives '/', so decoded text may hold slashes
      // that were not separators in the escaped form.
      out += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

}  // namespace

// '/' and the allowed characters stay as they are; each other byte, '%' included, becomes an
// upper-case %XX, e.g. '[' becomes "%5B". Because '%' turns into "%25", decoding the result gives
// the input back.
std::string escapePathText(std::string_view decoded) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : decoded) {
    if (c == '/' || isUnreservedOrSub(c)) {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::optional<ParsedUrl> parseUrl(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || c == ' ') return std::nullopt;
  }
  ParsedUrl u;
  std::size_t colon = text.find(':');
  // The scheme must be at least one character: a letter, then letters, digits, '+', '-' or '.', so
  // "1a:x" and ":x" both fail.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                         c == '.'));
    if (!ok) return std::nullopt;
    u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = text.substr(colon + 1);

  // The fragment is cut off at the first '#' before the query is looked for, so a '?' after the
  // '#' stays in the fragment.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.escapedFragment = std::string(rest.substr(hash + 1));
    auto frag = decode(u.escapedFragment);
    if (!frag) return std::nullopt;
    u.fragment = *frag;
    // A fragment that holds characters not allowed as written, e.g. '[', gets its escaped form
    // rebuilt from the decoded text.
    if (!validEscaped(u.escapedFragment, true)) u.escapedFragment = escapePathText(u.fragment);
    rest = rest.substr(0, hash);
  }
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    // The query is kept raw: it is neither decoded nor checked beyond the first control-character
    // test.
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    u.hasAuthority = true;
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // Without a '/' after the host, the path is empty.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' ends the user info, which is dropped from host and only recorded in
    // hasUserInfo.
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      u.hasUserInfo = true;
      authority = authority.substr(at + 1);
    }
    // A port must be digits only.
    std::size_t portColon = authority.rfind(':');
    // The port check is skipped whenever ']' appears, because the colons inside a bracketed
    // address would look like a port separator. An empty port, as in "host:", passes.
    if (portColon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
      for (char c : authority.substr(portColon + 1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      }
    }
    for (char c : authority) {
      if (c == '%' || c == '\\' || c == '"' || c == '<' || c == '>' || c == '^' || c == '`' ||
          c == '{' || c == '|' || c == '}') {
        return std::nullopt;
      }
    }
    u.host = std::string(authority);
  }
  auto path = decode(rest);
  if (!path) return std::nullopt;
  u.path = *path;
  // e.g. "/a[b" keeps path "/a[b" and gets escapedPath "/a%5Bb".
  u.escapedPath = validEscaped(rest, false) ? std::string(rest) : escapePathText(u.path);
  return u;
}

}  // namespace pindral
