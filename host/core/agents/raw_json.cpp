#include "core/agents/raw_json.h"

#include <nlohmann/json.hpp>

#include "core/base/json_depth.h"

namespace pindral {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void indent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Copies the string literal starting at s[pos] (its opening quote) and leaves pos after the closing
// quote. The input is valid JSON, so every backslash starts a complete escape.
void copyString(std::string& out, std::string_view s, std::size_t& pos) {
  out.push_back('"');
  ++pos;
  while (pos < s.size()) {
    char c = s[pos];
    if (c == '\\') {
      out.append(s.substr(pos, 2));
      pos += 2;
      continue;
    }
    ++pos;
    if (c == '"') break;
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && pos + 1 < s.size() && s[pos] == '\x80' &&
               (s[pos + 1] == '\xA8' || s[pos + 1] == '\xA9')) {
      out += s[pos + 1] == '\xA8' ? "\\u2028" : "\\u2029";
      pos += 2;
      continue;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// Skips one complete value of valid JSON starting at pos (after white space). Iterative, so deeply
// nested input cannot exhaust the stack.
void skipValue(std::string_view s, std::size_t& pos) {
  int depth = 0;
  do {
    while (pos < s.size() && isSpace(s[pos])) ++pos;
    if (pos >= s.size()) return;
    char c = s[pos];
    if (c == '{' || c == '[') {
      ++depth;
      ++pos;
    } else if (c == '}' || c == ']') {
      --depth;
      ++pos;
    } else if (c == ',' || c == ':') {
      ++pos;
    } else if (c == '"') {
      std::string ignored;
      copyString(ignored, s, pos);
    } else {
      while (pos < s.size() && !isSpace(s[pos]) && s[pos] != ',' && s[pos] != ']' &&
             s[pos] != '}' && s[pos] != ':') {
        ++pos;
      }
    }
  } while (depth > 0);
}

void skipSpace(std::string_view s, std::size_t& pos) {
  while (pos < s.size() && isSpace(s[pos])) ++pos;
}

}  // namespace

bool isValidJson(std::string_view text) {
  // The parser takes a NUL byte for the end of the input, so "{}" followed by a NUL and anything
  // at all would pass, and a rewrite would drop the tail. JSON text never holds a raw NUL.
  if (text.find('\0') != std::string_view::npos) return false;
  if (!jsonNestingWithin(text)) return false;
  return nlohmann::json::accept(text);
}

std::optional<std::vector<RawMember>> objectMembers(std::string_view text) {
  if (!isValidJson(text)) return std::nullopt;
  std::size_t pos = 0;
  skipSpace(text, pos);
  if (pos >= text.size() || text[pos] != '{') return std::nullopt;
  ++pos;
  std::vector<RawMember> members;
  for (;;) {
    skipSpace(text, pos);
    if (text[pos] == '}') break;
    if (text[pos] == ',') {
      ++pos;
      continue;
    }
    std::size_t keyStart = pos;
    std::string ignored;
    copyString(ignored, text, pos);
    RawMember m;
    m.key = nlohmann::json::parse(text.substr(keyStart, pos - keyStart)).get<std::string>();
    skipSpace(text, pos);
    ++pos;  // ':'
    skipSpace(text, pos);
    std::size_t valueStart = pos;
    skipValue(text, pos);
    m.raw = std::string(text.substr(valueStart, pos - valueStart));
    members.push_back(std::move(m));
  }
  return members;
}

void appendJsonString(std::string& out, std::string_view value) {
  // nlohmann writes the JSON escapes for quotes, backslashes and control characters; the HTML
  // escapes are added by copying the literal through copyString.
  std::string literal = nlohmann::json(std::string(value))
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::size_t pos = 0;
  copyString(out, literal, pos);
}

void appendIndentedJson(std::string& out, std::string_view s, int depth) {
  bool openPending = false;  // an object or array was opened and nothing written inside it yet
  std::size_t pos = 0;
  for (;;) {
    skipSpace(s, pos);
    if (pos >= s.size()) break;
    char c = s[pos];
    if (c == '}' || c == ']') {
      --depth;
      if (!openPending) indent(out, depth);
      openPending = false;
      out.push_back(c);
      ++pos;
      continue;
    }
    if (c == ',') {
      out.push_back(',');
      indent(out, depth);
      ++pos;
      continue;
    }
    if (c == ':') {
      out += ": ";
      ++pos;
      continue;
    }
    if (openPending) {
      indent(out, depth);
      openPending = false;
    }
    if (c == '{' || c == '[') {
      out.push_back(c);
      ++depth;
      openPending = true;
      ++pos;
    } else if (c == '"') {
      copyString(out, s, pos);
    } else {
      std::size_t start = pos;
      while (pos < s.size() && !isSpace(s[pos]) && s[pos] != ',' && s[pos] != ']' &&
             s[pos] != '}' && s[pos] != ':') {
        ++pos;
      }
      out.append(s.substr(start, pos - start));
    }
  }
}

}  // namespace pindral
