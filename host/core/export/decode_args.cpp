// Streaming decoder for ExportWorkspace's argument list. The list can carry well over 100 MiB
// of text; building a JSON tree first would hold the payload twice more (the tree and the
// entries) plus per-node overhead.
//
// Two readers share the work. A direct reader handles the list in the shape the page sends: it
// finds each string's end first and then copies it once, at its exact size, straight into its
// entry, so the only memory the call adds is the entries themselves. Whatever it declines is
// read again by nlohmann's SAX parser, which knows all of JSON and gives the precise complaint.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "core/base/json_depth.h"
#include "core/base/utf8.h"
#include "core/export/export.h"

namespace pindral {
namespace {

constexpr const char* kName = "ExportWorkspace";

class EntriesSax {
 public:
  using Json = nlohmann::json;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit EntriesSax(std::vector<ExportEntry>& out) : out_(out) {}

  bool null() { return scalar(); }
  bool boolean(bool v) {
    if (state_ == State::kValue && field_ == Field::kDirectory) {
      out_.back().directory = v;
      state_ = State::kInEntry;
      return true;
    }
    return scalar();
  }
  bool number_integer(number_integer_t) { return scalar(); }
  bool number_unsigned(number_unsigned_t) { return scalar(); }
  bool number_float(number_float_t, const string_t&) { return scalar(); }
  bool binary(binary_t&) { return scalar(); }

  bool string(string_t& v) {
    if (state_ != State::kValue || field_ == Field::kDirectory) return scalar();
    ExportEntry& e = out_.back();
    // Copy rather than move: the copy is allocated at its exact size, while the parser's
    // buffer grew by doubling; the buffer then stays with the parser for the next string.
    std::string& target = field_ == Field::kPath       ? e.path
                          : field_ == Field::kContents ? e.contents
                                                       : e.base64;
    target.assign(v.data(), v.size());
    state_ = State::kInEntry;
    return true;
  }

  bool start_object(std::size_t) {
    if (state_ == State::kInList) {
      out_.emplace_back();
      seen_ = 0;
      state_ = State::kInEntry;
      return true;
    }
    return nested();
  }
  bool end_object() {
    if (state_ == State::kSkip) return leaveSkip();
    state_ = State::kInList;  // only an entry object can end here
    return true;
  }
  bool key(string_t& k) {
    if (state_ == State::kSkip) return true;
    Field f;
    if (k == "path") {
      f = Field::kPath;
    } else if (k == "contents") {
      f = Field::kContents;
    } else if (k == "base64") {
      f = Field::kBase64;
    } else if (k == "directory") {
      f = Field::kDirectory;
    } else {
      return fail(std::string(kName) + ": unknown export entry field \"" + k + "\"");
    }
    const unsigned bit = 1u << static_cast<unsigned>(f);
    if (seen_ & bit)
      return fail(std::string(kName) + ": repeated export entry field \"" + k + "\"");
    seen_ |= bit;
    field_ = f;
    state_ = State::kValue;
    return true;
  }

  bool start_array(std::size_t) {
    if (state_ == State::kStart) {
      state_ = State::kInArgs;
      return true;
    }
    if (state_ == State::kInArgs) {
      ++args_;
      if (args_ == 1) {
        state_ = State::kInList;
        return true;
      }
      return skip();
    }
    return nested();
  }
  bool end_array() {
    if (state_ == State::kSkip) return leaveSkip();
    if (state_ == State::kInList) {
      state_ = State::kInArgs;
      return true;
    }
    state_ = State::kDone;  // the argument list itself
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    if (error_.empty()) error_ = std::string(kName) + ": the arguments are not valid JSON";
    return false;
  }

  // After parsing: the error of a malformed list, or empty when the entries are complete.
  std::string finish() const {
    if (!error_.empty()) return error_;
    if (args_ != 1) {
      return std::string(kName) + " takes 1 argument, not " + std::to_string(args_);
    }
    return std::string();
  }

 private:
  enum class State { kStart, kInArgs, kInList, kInEntry, kValue, kSkip, kDone };
  enum class Field : unsigned { kPath, kContents, kBase64, kDirectory };

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  // A value that is not what its place asks for.
  bool scalar() {
    switch (state_) {
      case State::kSkip:
        return true;
      case State::kStart:
        return fail(std::string(kName) + ": the arguments must be a list");
      case State::kInArgs:
        ++args_;
        return args_ == 1 ? fail(std::string(kName) + ": argument 1 must be a list") : true;
      case State::kInList:
        return fail(std::string(kName) + ": argument 1 must be a list of export entries");
      default:
        return fail(std::string(kName) + ": export entry field has the wrong type");
    }
  }
  bool nested() {
    if (state_ == State::kSkip) {
      // Surplus arguments are only counted, but a bound keeps every path that reads page JSON
      // alike: deeper input is refused, not walked.
      if (++skipDepth_ > static_cast<int>(kMaxJsonNesting)) {
        return fail(std::string(kName) + ": the arguments are nested too deeply");
      }
      return true;
    }
    if (state_ == State::kStart) return fail(std::string(kName) + ": the arguments must be a list");
    if (state_ == State::kInArgs) {
      ++args_;
      return args_ == 1 ? fail(std::string(kName) + ": argument 1 must be a list") : skip();
    }
    if (state_ == State::kInList) {
      return fail(std::string(kName) + ": argument 1 must be a list of export entries");
    }
    return fail(std::string(kName) + ": export entry field has the wrong type");
  }
  // Surplus arguments are read past (only counted) so the message can say how many there were.
  bool skip() {
    state_ = State::kSkip;
    skipDepth_ = 1;
    return true;
  }
  bool leaveSkip() {
    if (--skipDepth_ == 0) state_ = State::kInArgs;
    return true;
  }

  std::vector<ExportEntry>& out_;
  State state_ = State::kStart;
  Field field_ = Field::kPath;
  unsigned seen_ = 0;
  std::size_t args_ = 0;
  int skipDepth_ = 0;
  std::string error_;
};

// The direct reader. Returns false, without a message, whenever the text is not exactly a
// well-formed list of entries; the caller then asks the SAX reader.
class DirectReader {
 public:
  DirectReader(std::string_view text, std::vector<ExportEntry>& out)
      : p_(text.data()), end_(text.data() + text.size()), out_(out) {}

  bool read() {
    skipSpace();
    if (!take('[')) return false;
    skipSpace();
    if (!take('[')) return false;
    skipSpace();
    if (!peek(']')) {
      while (true) {
        if (!entry()) return false;
        skipSpace();
        if (take(',')) {
          skipSpace();
          continue;
        }
        break;
      }
    }
    if (!take(']')) return false;
    skipSpace();
    if (!take(']')) return false;
    skipSpace();
    return p_ == end_;
  }

 private:
  bool peek(char c) const { return p_ < end_ && *p_ == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }
  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool entry() {
    if (!take('{')) return false;
    ExportEntry& e = out_.emplace_back();
    unsigned seen = 0;
    skipSpace();
    if (take('}')) return true;
    std::string key;
    while (true) {
      if (!string(key)) return false;
      skipSpace();
      if (!take(':')) return false;
      skipSpace();
      unsigned bit;
      if (key == "directory") {
        bit = 8;
        if (literal("true")) {
          e.directory = true;
        } else if (literal("false")) {
          e.directory = false;
        } else {
          return false;
        }
      } else {
        std::string* target = key == "path"       ? &e.path
                              : key == "contents" ? &e.contents
                              : key == "base64"   ? &e.base64
                                                  : nullptr;
        if (target == nullptr) return false;
        bit = target == &e.path ? 1 : target == &e.contents ? 2 : 4;
        if (!string(*target)) return false;
      }
      if (seen & bit) return false;
      seen |= bit;
      skipSpace();
      if (take('}')) return true;
      if (!take(',')) return false;
      skipSpace();
    }
  }

  // Reads one JSON string into `out` (replacing it). The first pass finds its end, checks the
  // raw bytes (no control characters, valid UTF-8) and notes whether it has escapes; then the
  // string is copied once.
  bool string(std::string& out) {
    if (!take('"')) return false;
    const char* start = p_;
    bool escaped = false;
    while (true) {
      while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ >= end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c == '\\') {
        escaped = true;
        p_ += 2;  // the escaped character is checked when decoding
        continue;
      }
      if (c < 0x20) return false;
      if (!utf8Sequence()) return false;
    }
    const std::size_t rawLen = static_cast<std::size_t>(p_ - start);
    ++p_;  // closing quote
    if (!escaped) {
      out.assign(start, rawLen);
      return true;
    }
    out.clear();
    out.reserve(rawLen);
    for (const char* q = start; q < start + rawLen;) {
      if (*q != '\\') {
        const char* run = q;
        while (q < start + rawLen && *q != '\\') ++q;
        out.append(run, static_cast<std::size_t>(q - run));
        continue;
      }
      ++q;
      switch (*q++) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(q, start + rawLen, cp)) return false;
          q += 4;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low;
            if (start + rawLen - q < 6 || q[0] != '\\' || q[1] != 'u' ||
                !hex4(q + 2, start + rawLen, low) || low < 0xDC00 || low > 0xDFFF) {
              return false;
            }
            q += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return true;
  }

  static bool hex4(const char* q, const char* end, std::uint32_t& value) {
    if (end - q < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = q[i];
      std::uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      value = (value << 4) | d;
    }
    return true;
  }


  // Steps over one multi-byte UTF-8 sequence at p_, refusing overlong forms, surrogates and
  // code points above U+10FFFF.
  bool utf8Sequence() {
    const auto b0 = static_cast<unsigned char>(*p_);
    int len;
    std::uint32_t cp;
    std::uint32_t min;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1Fu, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0Fu, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07u, min = 0x10000;
    } else {
      return false;
    }
    if (end_ - p_ < len) return false;
    for (int k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(p_[k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p_ += len;
    return true;
  }

  // Bytes that need no attention inside a string: printable ASCII except '"' and '\\'.
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
    return t;
  }();

  const char* p_;
  const char* end_;
  std::vector<ExportEntry>& out_;
};

}  // namespace

Result<std::vector<ExportEntry>> decodeExportArguments(std::string_view argsJson) {
  std::vector<ExportEntry> entries;
  if (DirectReader(argsJson, entries).read()) {
    entries.shrink_to_fit();
    return entries;
  }
  entries.clear();
  entries.shrink_to_fit();
  EntriesSax sax(entries);
  const bool ok = nlohmann::json::sax_parse(argsJson.begin(), argsJson.end(), &sax,
                                            nlohmann::json::input_format_t::json, true);
  std::string problem = sax.finish();
  if (!ok && problem.empty()) problem = std::string(kName) + ": the arguments are not valid JSON";
  if (!problem.empty()) return Error(std::move(problem));
  entries.shrink_to_fit();
  return entries;
}

}  // namespace pindral
