// JSON text handled as text: other applications' settings files must keep every member they hold
// exactly (number literals, string escapes, member order), which a decoded tree would not, so the
// settings writers split objects into raw member texts and re-indent them without decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pindral {

struct RawMember {
  std::string key;  // decoded key
  std::string raw;  // the value's JSON text as it appeared
};

// True when `text` is one complete, valid JSON value (surrounding white space allowed), holds no
// NUL byte and nests no deeper than kMaxJsonNesting.
bool isValidJson(std::string_view text);

// The members of a valid JSON object in document order, or nothing when `text` is not valid JSON
// or not an object.
std::optional<std::vector<RawMember>> objectMembers(std::string_view text);

// Appends `value` as a JSON string. "<", ">" and "&" (and the line separators U+2028 and U+2029)
// become \u escapes, so the text stays inert wherever it is pasted into markup.
void appendJsonString(std::string& out, std::string_view value);

// Appends valid JSON text re-indented with two spaces per level, as if it stood at nesting level
// `depth`: member order, number literals and string escapes are kept; empty objects and arrays
// stay "{}" and "[]"; "<", ">" and "&" inside strings are escaped as appendJsonString does.
void appendIndentedJson(std::string& out, std::string_view valid, int depth);

}  // namespace pindral
