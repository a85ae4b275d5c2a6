// Saving the change queue's pending-changes file: one JSON file handed to ExportWorkspace alone,
// written straight into the chosen folder under a name that is free there.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/app/app.h"
#include "core/export/export.h"
#include "export_test_support.h"

namespace pindral {
namespace {

using namespace testing_export;

const std::string kJson =
    "{\n  \"format\": \"pindral-pending-changes\",\n  \"version\": 1,\n  \"changes\": [\n    {\n"
    "      \"key\": \"k1\",\n      \"title\": \"Über – plan\"\n    }\n  ]\n}";

std::vector<ExportEntry> pendingFile(std::string contents = kJson) {
  return {text(kPendingChangesPath, std::move(contents))};
}

// Both ways of giving the file its name: rename without replacing, and the hard link used
// where the file system has no such rename.
class PendingChangesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { useRenameNoReplaceForTesting(GetParam()); }
  void TearDown() override { useRenameNoReplaceForTesting(true); }
};

INSTANTIATE_TEST_SUITE_P(Renames, PendingChangesTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "noReplace" : "link"; });

TEST_P(PendingChangesTest, SavedIntoTheChosenFolderUnderAFreeNameNeverReplacingAFile) {
  TempDir dest;
  Result<std::string> first = writePendingChanges(dest.path(), pendingFile());
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, dest / "Pindral-pending-changes.json");
  EXPECT_EQ(readFile(*first), kJson);
  EXPECT_EQ(modeOf(*first), 0600u);

  // A second download, and a name held by a link planted there: neither replaces anything.
  TempDir outside;
  writeFile(outside / "victim.json", "original");
  ASSERT_EQ(::symlink((outside / "victim.json").c_str(),
                      (dest / "Pindral-pending-changes (3).json").c_str()),
            0);
  const std::string later = R"({"format":"pindral-pending-changes","changes":[1]})";
  Result<std::string> second = writePendingChanges(dest.path(), pendingFile(later));
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(*second, dest / "Pindral-pending-changes (2).json");
  Result<std::string> third = writePendingChanges(dest.path(), pendingFile(later));
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(*third, dest / "Pindral-pending-changes (4).json");

  EXPECT_EQ(readFile(*first), kJson);
  EXPECT_EQ(readFile(*second), later);
  EXPECT_EQ(readFile(*third), later);
  EXPECT_EQ(readFile(outside / "victim.json"), "original");
  // No temporary file is left beside them.
  EXPECT_EQ(listDir(dest.path()),
            (std::vector<std::string>{
                "Pindral-pending-changes (2).json", "Pindral-pending-changes (3).json",
                "Pindral-pending-changes (4).json", "Pindral-pending-changes.json"}));
}

TEST_P(PendingChangesTest, FullDiskLeavesNothingAndIsAWrappedFailure) {
  SmallTmpfs disk("size=64k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  FakeDialogs dialogs;
  dialogs.folderAnswer = disk.path();
  App app;
  const std::string big =
      R"({"format":"pindral-pending-changes","changes":")" + std::string(256 * 1024, 'x') + "\"}";
  Result<std::string> r = app.ExportWorkspace(pendingFile(big));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("workspace export failed: write ", 0), 0u)
      << r.error().message();
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_NE(r.error().cause()->message().find("No space left on device"), std::string::npos);
  EXPECT_TRUE(listDir(disk.path()).empty());
}

TEST(PendingChangesExportTest, ExportWorkspaceSavesTheFileWhereTheUserChose) {
  TempDir dest;
  FakeDialogs dialogs;
  dialogs.folderAnswer = dest.path();
  App app;
  Result<std::string> r = app.ExportWorkspace(pendingFile());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(dialogs.folderTitles, std::vector<std::string>{"Choose export destination"});
  EXPECT_EQ(*r, dest / "Pindral-pending-changes.json");
  EXPECT_EQ(listDir(dest.path()), std::vector<std::string>{"Pindral-pending-changes.json"});

  // Malformed contents are refused before any dialog; the writer refuses them too.
  const std::vector<ExportEntry> broken = pendingFile("{\"format\":\"pindral-pending-changes\"");
  Result<std::string> refused = app.ExportWorkspace(broken);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "invalid pending changes file");
  EXPECT_EQ(dialogs.folderTitles.size(), 1u);
  Result<std::string> direct = writePendingChanges(dest.path(), broken);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().message(), "invalid pending changes file");
  // So is a workspace export handed to the pending-changes writer.
  EXPECT_FALSE(writePendingChanges(dest.path(), {text("a.md", "x")}).ok());
  EXPECT_EQ(listDir(dest.path()), std::vector<std::string>{"Pindral-pending-changes.json"});
}

}  // namespace
}  // namespace pindral
