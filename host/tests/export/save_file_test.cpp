/*
 * Tests saving a note's Markdown and a drawing through the save dialog. Each test sets the answer
 * FakeDialogs will give and calls App::SaveMarkdown or App::SaveDrawing. It then checks the
 * written bytes and mode, the name and filter the dialog was offered, and that no temporary name
 * is left behind. It also covers cancel, dialog error, full disk, a failed rename, drawing data
 * refused before any dialog, and the registered bindings.
 */
#include "core/export/save_file.h"

#include <gtest/gtest.h>

#include "core/app/app.h"
#include "core/app/registry.h"
#include "export_test_support.h"

namespace pindral {
namespace {

using namespace testing_export;

// Names in `dir` that a save may have left behind.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& name : listDir(dir)) {
    // rfind with start position 0 can only match at the beginning, so this is a prefix test: a
    // name that merely contains the prefix is not counted.
    if (name.rfind(".pindral-", 0) == 0) out.push_back(name);
  }
  return out;
}

TEST(SaveMarkdownTest, WritesTheBytesUnchangedAndSuggestsTheLastName) {
  TempDir dir;
  FakeDialogs dialogs;
  dialogs.saveAnswer = dir / "out.txt";  // the picked path is used whatever its extension
  App app;
  // CRLF, a bare LF and raw multi-byte UTF-8 with no byte-order mark, so any line-ending
  // conversion or added BOM would change the compared bytes.
  const std::string markdown = "# Q1\r\nno BOM \xe2\x98\x83\n";
  ASSERT_TRUE(app.SaveMarkdown("a/b/Note.md", markdown).ok());
  EXPECT_EQ(readFile(dir / "out.txt"), markdown);
  EXPECT_EQ(modeOf(dir / "out.txt"), 0600u);
  ASSERT_EQ(dialogs.saveCalls.size(), 1u);
  // Only the last path element of "a/b/Note.md" is offered as the suggested name.
  EXPECT_EQ(dialogs.saveCalls[0].name, "Note.md");
  EXPECT_EQ(dialogs.saveCalls[0].filter, "Markdown");
  EXPECT_EQ(dialogs.saveCalls[0].pattern, "*.md");
  EXPECT_TRUE(leftovers(dir.path()).empty());

  // Trailing slashes are skipped, so "a/Note.md//" yields "Note.md"; spaces and underscores are
  // kept as they are.
  EXPECT_EQ(lastPathElement("a/Note.md//"), "Note.md");
  EXPECT_EQ(lastPathElement("Q1_ plan_notes.md"), "Q1_ plan_notes.md");
}

TEST(SaveMarkdownTest, ReplacingAnExistingFileMakesItOwnerOnly) {
  TempDir dir;
  // The longer old contents and the 0644 mode show below that replacing leaves exactly "new" and
  // resets the mode to 0600.
  writeFile(dir / "n.md", "old contents that are longer");
  fs::permissions(dir / "n.md", fs::perms(0644));
  FakeDialogs dialogs;
  dialogs.saveAnswer = dir / "n.md";
  App app;
  ASSERT_TRUE(app.SaveMarkdown("n.md", "new").ok());
  EXPECT_EQ(readFile(dir / "n.md"), "new");
  EXPECT_EQ(modeOf(dir / "n.md"), 0600u);
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"n.md"});
}

TEST(SaveMarkdownTest, CancelAndDialogErrorWriteNothing) {
  TempDir dir;
  FakeDialogs dialogs;
  App app;
  // With no saveAnswer set the fake dialog cancels; a cancel reports success and writes nothing.
  EXPECT_TRUE(app.SaveMarkdown("n.md", "x").ok());
  dialogs.saveAnswer = Error("panel failed");
  Status s = app.SaveMarkdown("n.md", "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "panel failed");
  EXPECT_EQ(dialogs.saveCalls.size(), 2u);
  EXPECT_TRUE(listDir(dir.path()).empty());
}

TEST(SaveMarkdownTest, FullDiskLeavesTheDestinationAndNoTemporaryFile) {
  SmallTmpfs disk("size=64k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  writeFile(disk / "n.md", "keep me");
  FakeDialogs dialogs;
  dialogs.saveAnswer = disk / "n.md";
  App app;
  Status s = app.SaveMarkdown("n.md", std::string(256 * 1024, 'x'));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("No space left on device"), std::string::npos)
      << s.error().message();
  // The old file keeps its contents and no temporary file remains, so the failed write never
  // reached the destination.
  EXPECT_EQ(readFile(disk / "n.md"), "keep me");
  EXPECT_EQ(listDir(disk.path()), std::vector<std::string>{"n.md"});
}

TEST(SaveMarkdownTest, FailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  fs::create_directories(dir / "taken/inside");
  FakeDialogs dialogs;
  dialogs.saveAnswer = dir / "taken";  // a non-empty folder cannot be replaced by a file
  App app;
  Status s = app.SaveMarkdown("n.md", "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("rename ", 0), 0u) << s.error().message();
  // The temporary file is removed, and the folder it could not replace is left as it was.
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_TRUE(fs::is_directory(dir / "taken/inside"));
}

// The format comes from the suggested name's extension in any letter case, and is refused before
// the dialog opens: ".jpeg", no extension, or an extension on a folder only.
TEST(SaveDrawingTest, FormatComesFromTheSuggestedNameBeforeAnyDialog) {
  struct Case {
    const char* name;
    const char* error;    // empty: accepted
    const char* pattern;  // the filter offered when accepted
  };
  const std::vector<Case> cases = {
      {"Plan.PNG", "", "*.png"},
      {"Plan.excalidraw", "", "*.excalidraw"},
      {"a/b/Plan.Svg", "", "*.svg"},
      {"Plan.jpeg", "unsupported drawing format", ""},
      {"Plan", "unsupported drawing format", ""},
      {"dir.png/Plan", "unsupported drawing format", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDialogs dialogs;  // cancels
    App app;
    Status s = app.SaveDrawing(c.name, "QUJD");
    if (*c.error == '\0') {
      EXPECT_TRUE(s.ok());
      ASSERT_EQ(dialogs.saveCalls.size(), 1u);
      EXPECT_EQ(dialogs.saveCalls[0].name, lastPathElement(c.name));
      EXPECT_EQ(dialogs.saveCalls[0].filter, "Drawing");
      EXPECT_EQ(dialogs.saveCalls[0].pattern, c.pattern);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.error);
      EXPECT_TRUE(dialogs.saveCalls.empty());
    }
  }
}

TEST(SaveDrawingTest, SizeAndEncodingLimits) {
  TempDir dir;
  FakeDialogs dialogs;
  dialogs.saveAnswer = dir / "d.png";
  App app;
  const std::string exact(kMaxDrawingBytes, '\x01');
  ASSERT_TRUE(app.SaveDrawing("d.png", base64Encode(exact)).ok());
  EXPECT_EQ(readFile(dir / "d.png"), exact);
  EXPECT_EQ(dialogs.saveCalls.size(), 1u);

  // One decoded byte over the limit gets the generic message, while text longer than
  // kMaxDrawingBase64 gets the size message; a data-URL prefix and set leftover bits are refused
  // too.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {base64Encode(exact + "x"), "invalid drawing export"},
      {std::string(kMaxDrawingBase64 + 1, 'A'), "drawing export exceeds 10 MiB"},
      {"data:image/png;base64,QUJD", "invalid drawing export"},
      {"QUJ=", "invalid drawing export"},
  };
  for (const auto& [data, message] : refused) {
    Status s = app.SaveDrawing("d.png", data);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), message);
  }
  // No refused input reached the dialog; the count is still the accepted save's.
  EXPECT_EQ(dialogs.saveCalls.size(), 1u);
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(SaveBindingsTest, RegisteredWithTwoTextArguments) {
  TempDir dir;
  FakeDialogs dialogs;
  dialogs.saveAnswer = dir / "s.svg";
  App app;
  Bindings bindings;
  registerAllBindings(bindings, app);
  // The binding takes the suggested name and the Base64 data as a JSON array of two strings.
  Result<Json> r = bindings.call("SaveDrawing", Json::array({"x.svg", "PHN2Zy8+"}), Caller{});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(readFile(dir / "s.svg"), "<svg/>");
  EXPECT_FALSE(bindings.call("SaveMarkdown", Json::array({"x.md"}), Caller{}).ok());
}

}  // namespace
}  // namespace pindral
