// The rules a workspace export must pass before anything is shown or written. They are checked
// in a fixed order and the first broken rule's message is the result, so the page always sees
// the same message for the same list.

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/base/utf8.h"
#include "core/export/base64.h"
#include "core/export/export.h"

namespace pindral {
namespace {

// Decodes one UTF-8 sequence at `s[i]`, advancing `i`. Refuses overlong forms, surrogates and
// code points above U+10FFFF; returns -1 for any invalid sequence.
std::int32_t nextCodePoint(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  std::int32_t cp;
  std::int32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (s.size() - i < static_cast<std::size_t>(len)) return -1;
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += len;
  return cp;
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Skip ASCII quickly; most paths are plain ASCII.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (nextCodePoint(s, i) < 0) return false;
  }
  return true;
}

// Unicode lower-casing of valid UTF-8 through the C library's UTF-8 character tables, so that
// "Ä.md" and "ä.md" count as the same name, as they do on case-insensitive file systems.
std::string lowerPath(std::string_view s) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
      ++i;
      continue;
    }
    const std::size_t start = i;
    const std::int32_t cp = nextCodePoint(s, i);
    if (cp < 0 || utf8 == static_cast<locale_t>(0)) {
      out.append(s.substr(start, i > start ? i - start : 1));
      if (i == start) ++i;
      continue;
    }
    appendUtf8(out, static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(cp), utf8)));
  }
  return out;
}

// Calls fn(name) for every "/"-separated name of `path`; stops when fn returns false.
template <typename Fn>
bool eachName(std::string_view path, Fn fn) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view name =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (!fn(name)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Rule 2: a relative path in clean form that stays inside the export folder. A clean relative
// path has no empty names (doubled or trailing slashes), no "." (except the path "." itself)
// and, since it must not climb, no "..".
bool validPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxExportPathBytes || path.front() == '/') return false;
  if (!validUtf8(path)) return false;
  return eachName(path, [&](std::string_view name) {
    return !name.empty() && name != ".." && !(name == "." && path != ".");
  });
}

bool reservedDeviceName(std::string_view name) {
  const std::string_view base = name.substr(0, name.find('.'));
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (base.size() == 3) {
    const std::string b{lower(base[0]), lower(base[1]), lower(base[2])};
    return b == "con" || b == "prn" || b == "aux" || b == "nul";
  }
  if (base.size() == 4 && base[3] >= '1' && base[3] <= '9') {
    const std::string b{lower(base[0]), lower(base[1]), lower(base[2])};
    return b == "com" || b == "lpt";
  }
  return false;
}

// Rule 3: a name that every usual file system accepts and that means nothing special.
bool validName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) return false;
    switch (c) {
      case '\\':
      case '<':
      case '>':
      case ':':
      case '"':
      case '|':
      case '?':
      case '*':
        return false;
      default:
        break;
    }
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  return !reservedDeviceName(name);
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Reads a pending-changes file without building it: it must be one JSON object (nothing before
// or after it) whose top-level "format" is the pending-changes format, given once. The parser
// keeps its nesting on a heap stack rather than recursing, so deep nesting costs no stack.
class PendingChangesSax {
 public:
  using Json = nlohmann::json;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Json::number_integer_t) { return scalar(); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(); }
  bool binary(Json::binary_t&) { return scalar(); }
  bool string(Json::string_t& v) {
    if (formatNext_) formatOk_ = v == kPendingChangesFormat;
    return scalar();
  }
  bool start_object(std::size_t) { return open(/*object=*/true); }
  bool start_array(std::size_t) { return open(/*object=*/false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& k) {
    formatNext_ = depth_ == 1 && k == "format";
    if (formatNext_ && formatSeen_) return false;  // a repeated "format" is ambiguous
    formatSeen_ = formatSeen_ || formatNext_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  bool accepted() const { return rootObject_ && formatOk_; }

 private:
  bool scalar() {
    formatNext_ = false;
    return depth_ > 0;  // a bare value is no object
  }
  bool open(bool object) {
    if (depth_ == 0) rootObject_ = object;
    formatNext_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool rootObject_ = false;
  bool formatNext_ = false;
  bool formatSeen_ = false;
  bool formatOk_ = false;
};

bool validPendingChanges(const std::string& contents) {
  PendingChangesSax sax;
  return nlohmann::json::sax_parse(contents, &sax) && sax.accepted();
}

}  // namespace

bool isPendingChangesFile(const std::vector<ExportEntry>& entries) {
  return entries.size() == 1 && !entries.front().directory && entries.front().base64.empty() &&
         entries.front().path == kPendingChangesPath;
}

Status validateExport(const std::vector<ExportEntry>& entries) {
  if (entries.empty() || entries.size() > kMaxExportEntries) {
    return Error("export must contain 1\u2013210,000 entries");
  }
  std::unordered_set<std::string> seen;
  seen.reserve(entries.size());
  std::uint64_t total = 0;
  const bool pendingChanges = isPendingChangesFile(entries);
  for (const ExportEntry& e : entries) {
    if (!validPath(e.path)) return Error("invalid export path");
    if (!eachName(e.path, validName)) return Error("invalid export filename");
    const bool attachment = !e.base64.empty();
    if (attachment && (e.directory || !e.contents.empty() || e.path == kManifestPath)) {
      return Error("invalid attachment export");
    }
    if (!attachment && !e.directory && !endsWith(e.path, ".md") &&
        !endsWith(e.path, ".excalidraw") && e.path != kManifestPath && !pendingChanges) {
      return Error("unsupported export file type");
    }
    if (e.directory && !e.contents.empty()) return Error("directories cannot contain text");
    if (!seen.insert(lowerPath(e.path)).second) return Error("duplicate export path");
    std::size_t decoded = 0;
    if (attachment) {
      if (e.base64.size() > kMaxAttachmentBase64) return Error("attachment exceeds 5 MiB");
      const auto size = strictBase64DecodedSize(e.base64);
      if (!size || *size > kMaxAttachmentBytes) return Error("invalid attachment encoding");
      decoded = *size;
    }
    total += e.contents.size() + decoded;
    if (total > kMaxExportBytes) return Error("export exceeds 110 MiB");
  }
  if (pendingChanges && !validPendingChanges(entries.front().contents)) {
    return Error("invalid pending changes file");
  }
  return okStatus();
}

}  // namespace pindral
