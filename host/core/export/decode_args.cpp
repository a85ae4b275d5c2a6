// Streaming decoder for ExportWorkspace's argument list. The list can carry well over 100 MiB
// of text; building a JSON tree first would hold the payload twice more (the tree and the
// entries) plus per-node overhead. The SAX interface hands each string to us as it is read, so
// the only copy made is the entry's own.

#include <nlohmann/json.hpp>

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
      ++skipDepth_;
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

}  // namespace

Result<std::vector<ExportEntry>> decodeExportArguments(std::string_view argsJson) {
  std::vector<ExportEntry> entries;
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
