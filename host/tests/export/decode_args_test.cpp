/*
 * Tests decodeExportArguments, which reads the ExportWorkspace argument list straight from JSON
 * text into ExportEntry values. One test checks escapes, optional fields and defaults; another
 * compares each decoded field with Json::parse on the same inputs; the others check the exact
 * error message for each kind of malformed list and that extremely deep nesting is refused.
 */
#include <gtest/gtest.h>

#include "core/app/bindings.h"
#include "core/export/export.h"

namespace pindral {
namespace {

// An entry may give any subset of its four fields; a missing string decodes as empty and a missing
// directory as false, as the last entry shows.
TEST(DecodeExportArgumentsTest, DecodesEntriesWithEscapesAndOptionalFields) {
  const std::string json = R"([[
    {"path": "Notes", "contents": "", "directory": true},
    {"path": "Notes/\u00c4 \"q\".md", "contents": "line\nnext\t\u2603\ud83d\ude00", "directory": false},
    {"base64": "QQ==", "path": "a.png", "contents": "", "directory": false},
    {"path": "bare.md"}
  ]])";
  Result<std::vector<ExportEntry>> r = decodeExportArguments(json);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 4u);
  const auto& e = *r;
  EXPECT_TRUE(e[0].directory);
  EXPECT_EQ(e[0].path, "Notes");
  // Escapes decode to their UTF-8 bytes, a surrogate pair to a single four-byte sequence, and an
  // escaped quote to a plain quote.
  EXPECT_EQ(e[1].path, "Notes/\xc3\x84 \"q\".md");
  EXPECT_EQ(e[1].contents, "line\nnext\t\xe2\x98\x83\xf0\x9f\x98\x80");
  EXPECT_FALSE(e[1].directory);
  EXPECT_EQ(e[2].base64, "QQ==");
  EXPECT_EQ(e[3].path, "bare.md");
  EXPECT_TRUE(e[3].contents.empty());
  EXPECT_FALSE(e[3].directory);
}

// The direct reader must read every string exactly as a full JSON parser does.
TEST(DecodeExportArgumentsTest, AgreesWithAFullJsonParser) {
  // Covers an empty entry list, whitespace around every token, an empty object, every simple
  // escape, an escaped NUL, a surrogate pair, raw multibyte UTF-8 and fields in any order.
  const std::vector<std::string> lists = {
      R"([[]])",
      " \t\r\n[ [ { } , {\"directory\" : false} ] ] \n",
      R"([[{"path":"a\/b.md","contents":"\b\f\n\r\t\\\"x\u0000y\u00FF\uFFFF\uD834\uDD1E"}]])",
      "[[{\"contents\":\"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80 plain\"}]]",
      R"([[{"base64":"QUJD","path":"x.bin","contents":"","directory":false},{"directory":true,"path":"d"}]])",
  };
  for (const std::string& list : lists) {
    SCOPED_TRACE(list);
    Result<std::vector<ExportEntry>> r = decodeExportArguments(list);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Json::parse is the reference, and value() supplies the same defaults the decoder uses for
    // missing fields.
    const Json tree = Json::parse(list);
    ASSERT_EQ(r->size(), tree[0].size());
    for (std::size_t i = 0; i < r->size(); ++i) {
      const Json& j = tree[0][i];
      EXPECT_EQ((*r)[i].path, j.value("path", ""));
      EXPECT_EQ((*r)[i].contents, j.value("contents", ""));
      EXPECT_EQ((*r)[i].base64, j.value("base64", ""));
      EXPECT_EQ((*r)[i].directory, j.value("directory", false));
    }
  }
}

// Messages run from the outer shape down to field contents; every kind of invalid JSON, from
// truncation, trailing text and bad bytes to lone surrogates, bad escapes, a raw tab, trailing
// commas and capitalised literals, shares one message.
TEST(DecodeExportArgumentsTest, RefusesMalformedArgumentLists) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a": 1})", "ExportWorkspace: the arguments must be a list"},
      {"5", "ExportWorkspace: the arguments must be a list"},
      {"[]", "ExportWorkspace takes 1 argument, not 0"},
      {R"([[], [{"x": [1, {}]}], 3])", "ExportWorkspace takes 1 argument, not 3"},
      {"[5]", "ExportWorkspace: argument 1 must be a list"},
      {R"([{"path": "a.md"}])", "ExportWorkspace: argument 1 must be a list"},
      {"[[5]]", "ExportWorkspace: argument 1 must be a list of export entries"},
      {"[[[]]]", "ExportWorkspace: argument 1 must be a list of export entries"},
      {R"([[{"path": 5}]])", "ExportWorkspace: export entry field has the wrong type"},
      {R"([[{"path": null}]])", "ExportWorkspace: export entry field has the wrong type"},
      {R"([[{"directory": "yes"}]])", "ExportWorkspace: export entry field has the wrong type"},
      {R"([[{"contents": ["a"]}]])", "ExportWorkspace: export entry field has the wrong type"},
      {R"([[{"paths": "a.md"}]])", "ExportWorkspace: unknown export entry field \"paths\""},
      {R"([[{"path": "a.md", "path": "b.md"}]])",
       "ExportWorkspace: repeated export entry field \"path\""},
      {"[[", "ExportWorkspace: the arguments are not valid JSON"},
      {R"([[{"path": "a.md"}]] x)", "ExportWorkspace: the arguments are not valid JSON"},
      {"[[{\"path\": \"\xff.md\"}]]", "ExportWorkspace: the arguments are not valid JSON"},
      {R"([[{"path": "\ud800.md"}]])", "ExportWorkspace: the arguments are not valid JSON"},
      {R"([[{"path": "\udc00.md"}]])", "ExportWorkspace: the arguments are not valid JSON"},
      {R"([[{"path": "\x.md"}]])", "ExportWorkspace: the arguments are not valid JSON"},
      {R"([[{"path": "\u12G4.md"}]])", "ExportWorkspace: the arguments are not valid JSON"},
      {"[[{\"path\": \"a\tb.md\"}]]", "ExportWorkspace: the arguments are not valid JSON"},
      {"[[{\"path\": \"\xc0\xaf.md\"}]]", "ExportWorkspace: the arguments are not valid JSON"},
      {R"([[{"path": "a.md"},]])", "ExportWorkspace: the arguments are not valid JSON"},
      {R"([[{"directory": True}]])", "ExportWorkspace: the arguments are not valid JSON"},
  };
  // Each case must fail with exactly its message; the input is printed when it does not.
  for (const auto& [json, message] : cases) {
    Result<std::vector<ExportEntry>> r = decodeExportArguments(json);
    ASSERT_FALSE(r.ok()) << json;
    EXPECT_EQ(r.error().message(), message) << json;
  }
}

// A million levels of brackets, which a decoder that recursed once per level could not follow on
// the stack.
TEST(DecodeExportArgumentsTest, RefusesDeeplyNestedArguments) {
  const std::size_t depth = 1000000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  // Deep nesting as a surplus argument, and as the value of contents, where it may be refused
  // either as too deep or as a non-string field.
  for (const std::string& json : {"[[], " + deep + "]", "[[{\"contents\": " + deep + "}]]"}) {
    Result<std::vector<ExportEntry>> r = decodeExportArguments(json);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message() == "ExportWorkspace: the arguments are nested too deeply" ||
                r.error().message() == "ExportWorkspace: export entry field has the wrong type")
        << r.error().message();
  }
  // As a surplus argument the depth must be refused before the arguments are counted, so only the
  // too-deeply message is accepted.
  Result<std::vector<ExportEntry>> surplus = decodeExportArguments("[[], " + deep + "]");
  EXPECT_EQ(surplus.error().message(), "ExportWorkspace: the arguments are nested too deeply");
}

}  // namespace
}  // namespace pindral
