#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <regex>

#include "core/app/app.h"
#include "core/app/registry.h"
#include "core/export/confined_dir.h"
#include "core/export/export.h"
#include "core/export/export_flush.h"
#include "export_test_support.h"

namespace pindral {
namespace {

using namespace testing_export;

// Every writing test runs with both resolvers (openat2 and the portable name-by-name walk) and
// with both flushes (the file system's where this system chooses it, and file by file).
struct Way {
  const char* name;
  bool openat2;
  bool fileSystemFlush;
};

class WriteExportTest : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    ConfinedDir::useOpenat2ForTesting(GetParam().openat2);
    useFileSystemFlushForTesting(GetParam().fileSystemFlush);
  }
  void TearDown() override {
    ConfinedDir::useOpenat2ForTesting(true);
    useFileSystemFlushForTesting(true);
  }
};

INSTANTIATE_TEST_SUITE_P(Ways, WriteExportTest,
                         ::testing::Values(Way{"openat2", true, true}, Way{"walk", false, true},
                                           Way{"fileByFile", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(WriteExportTest, WritesEveryEntryIntoANewPrivateFolder) {
  TempDir dest;
  const std::string png("\x89PNG\r\n\x1a\n\0\xff", 10);
  const std::vector<ExportEntry> entries = {
      text("Notes/Plan.md", "# Plan\r\nline\n"),  // its folder is listed later
      folder("Notes"),
      folder("Empty/Nested"),
      text("Deep/x/y/Sketch.excalidraw", "{\n  \"type\": \"excalidraw\"\n}"),
      attachment("_drawings/d1.png", base64Encode(png)),
      text("_pindral-export.json", "{}\n"),
      text("blank.md"),
  };
  Result<std::string> r = writeWorkspaceExport(dest.path(), entries);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::string out = *r;

  const std::vector<std::string> made = listDir(dest.path());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(std::regex_match(made[0], std::regex("Pindral-export-[0-9]+")));
  EXPECT_EQ(out, dest / made[0]);
  EXPECT_EQ(modeOf(out), 0700u);

  EXPECT_EQ(readFile(out + "/Notes/Plan.md"), "# Plan\r\nline\n");
  EXPECT_EQ(readFile(out + "/Deep/x/y/Sketch.excalidraw"), entries[3].contents);
  EXPECT_EQ(readFile(out + "/_drawings/d1.png"), png);
  EXPECT_EQ(readFile(out + "/_pindral-export.json"), "{}\n");
  EXPECT_TRUE(fs::is_regular_file(out + "/blank.md"));
  EXPECT_EQ(fs::file_size(out + "/blank.md"), 0u);
  EXPECT_TRUE(fs::is_directory(out + "/Empty/Nested"));
  for (const char* dir :
       {"/Notes", "/Empty", "/Empty/Nested", "/Deep", "/Deep/x/y", "/_drawings"}) {
    EXPECT_EQ(modeOf(out + dir), 0700u) << dir;
  }
  for (const char* file : {"/Notes/Plan.md", "/_drawings/d1.png", "/_pindral-export.json"}) {
    EXPECT_EQ(modeOf(out + file), 0600u) << file;
  }
  EXPECT_EQ(listDir(out), (std::vector<std::string>{"Deep", "Empty", "Notes", "_drawings",
                                                    "_pindral-export.json", "blank.md"}));

  // A second export beside the first gets a folder of its own.
  Result<std::string> again = writeWorkspaceExport(dest.path(), {text("a.md", "x")});
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, out);
  EXPECT_EQ(listDir(dest.path()).size(), 2u);
}

TEST_P(WriteExportTest, ValidatesAgainBeforeTouchingTheDisk) {
  TempDir dest;
  Result<std::string> r = writeWorkspaceExport(dest.path(), {text("a.md"), text("A.md")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "duplicate export path");
  EXPECT_TRUE(listDir(dest.path()).empty());
}

// A symbolic link planted inside the export folder (by another process, while it is being
// written) must not lead any write outside, and the failed export must leave nothing behind
// while the link's target stays untouched.
TEST_P(WriteExportTest, PlantedSymbolicLinksCannotLeadOutside) {
  struct Plant {
    const char* label;
    const char* link;    // made inside the export folder
    const char* target;  // relative to the outside folder
    std::vector<ExportEntry> entries;
  };
  const std::vector<Plant> plants = {
      {"link as parent folder", "notes", "", {text("notes/a.md", "secret")}},
      {"link as deeper parent", "a", "", {folder("a"), text("a/b/c.md", "secret")}},
      {"link as folder entry", "sub", "", {folder("sub/inner")}},
      {"link as the file", "a.md", "victim.md", {text("a.md", "secret")}},
      {"link to a dangling name", "n.md", "new.md", {text("n.md", "secret")}},
  };
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.label);
    TempDir dest;
    TempDir outside;
    writeFile(outside / "victim.md", "original");
    ExportWriteHooks hooks;
    hooks.folderMade = [&](const std::string& folder) {
      ASSERT_EQ(::symlink((outside / p.target).c_str(), (folder + "/" + p.link).c_str()), 0);
    };
    Result<std::string> r = writeWorkspaceExport(dest.path(), p.entries, hooks);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(listDir(dest.path()).empty());
    EXPECT_EQ(listDir(outside.path()), std::vector<std::string>{"victim.md"});
    EXPECT_EQ(readFile(outside / "victim.md"), "original");
  }
}

TEST_P(WriteExportTest, FailureHalfwayRemovesEverythingWritten) {
  TempDir dest;
  // The attachment "a" is written first; the note below it then cannot get its folder.
  std::vector<ExportEntry> entries = {text("x/one.md", "1"), folder("y/z"), attachment("a", "QQ=="),
                                      text("a/b.md", "2")};
  Result<std::string> r = writeWorkspaceExport(dest.path(), entries);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("a/b.md"), std::string::npos) << r.error().message();
  EXPECT_TRUE(listDir(dest.path()).empty());
}

TEST_P(WriteExportTest, ConfinedDirRefusesClimbingAndAbsolutePaths) {
  TempDir root;
  TempDir outside;
  UniqueFd fd(::open(root.path().c_str(), O_RDONLY | O_DIRECTORY));
  ConfinedDir dir(std::move(fd));
  const std::string escape = "../" + fs::path(outside.path()).filename().string() + "/x.md";
  EXPECT_FALSE(dir.createFile(escape, 0600, 0700).ok());
  EXPECT_FALSE(dir.createFile(outside / "y.md", 0600, 0700).ok());
  EXPECT_FALSE(dir.makeDirs(escape, 0700).ok());
  EXPECT_TRUE(listDir(outside.path()).empty());
}

// A full file system halfway through: the export folder does not remain and the cause stays
// reachable behind the prefix. Both ways to run out are tried: bytes and inodes.
TEST_P(WriteExportTest, FullFileSystemLeavesNoExportFolder) {
  struct Full {
    const char* options;
    std::vector<ExportEntry> entries;
  };
  const std::string block(200 * 1024, 'z');
  std::vector<ExportEntry> manyFiles;
  for (int i = 0; i < 20; ++i) manyFiles.push_back(text("d" + std::to_string(i) + "/n.md", "x"));
  const std::vector<Full> cases = {
      {"size=512k", {text("a.md", block), text("b.md", block), text("c.md", block)}},
      {"size=1m,nr_inodes=8", manyFiles},
  };
  for (const Full& c : cases) {
    SCOPED_TRACE(c.options);
    SmallTmpfs disk(c.options);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    FakeDialogs dialogs;
    dialogs.folderAnswer = disk.path();
    App app;
    Result<std::string> r = app.ExportWorkspace(c.entries);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("workspace export failed: ", 0), 0u) << r.error().message();
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_NE(r.error().cause()->message().find("No space left on device"), std::string::npos)
        << r.error().cause()->message();
    EXPECT_TRUE(listDir(disk.path()).empty());
  }
}

// Wraps the flush this system would choose: records what the writer hands it, what the files
// hold when the final flush starts, and fails at a chosen step the way a disk would.
class ProbeFlush final : public ExportFlush {
 public:
  struct Log {
    std::vector<std::string> events;
    std::map<std::string, std::string> atFinish;  // file → contents when finish() began
  };
  ProbeFlush(std::unique_ptr<ExportFlush> inner, Log& log, int failAtFile, bool failAtFinish)
      : inner_(std::move(inner)), log_(log), failAtFile_(failAtFile), failAtFinish_(failAtFinish) {}

  Status fileWritten(UniqueFd file, const std::string& path) override {
    log_.events.push_back("file " + path);
    files_.push_back(path);
    if (static_cast<int>(files_.size()) == failAtFile_) return fsError("close", path, EIO);
    return inner_->fileWritten(std::move(file), path);
  }
  Status finish(const ExportTree& tree) override {
    log_.events.push_back("finish");
    for (const std::string& f : files_) log_.atFinish[f] = readFile(tree.folder + "/" + f);
    Status s = inner_->finish(tree);
    if (s && failAtFinish_) return fsError("sync", tree.folder, EIO);
    return s;
  }
  const char* name() const override { return inner_->name(); }

 private:
  std::unique_ptr<ExportFlush> inner_;
  Log& log_;
  int failAtFile_;
  bool failAtFinish_;
  std::vector<std::string> files_;
};

// Pages of the file that the kernel still has to write to the disk (dirty or being written),
// through cachestat (Linux 6.5). Nothing where it cannot tell, or on tmpfs, whose pages never
// go to a disk.
std::optional<std::uint64_t> unwrittenPages(const std::string& path) {
  struct statfs fsInfo {};
  if (::statfs(path.c_str(), &fsInfo) != 0 || fsInfo.f_type == TMPFS_MAGIC) return std::nullopt;
  struct {
    std::uint64_t offset, length;  // length 0: to the end
  } range{0, 0};
  struct {
    std::uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
  } stat{};
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  constexpr long kCachestat = 451;  // the same number on every architecture
  if (!fd.valid() || ::syscall(kCachestat, fd.get(), &range, &stat, 0) != 0) return std::nullopt;
  return stat.dirty + stat.writeback;
}

TEST_P(WriteExportTest, ReportsSuccessOnlyAfterEverythingWrittenIsFlushed) {
  TempDir dest;
  const std::string big(256 * 1024, 'q');
  const std::vector<ExportEntry> entries = {text("a/one.md", big), folder("c"),
                                            attachment("b/two.bin", base64Encode(big)),
                                            text("three.md", "3")};
  ProbeFlush::Log log;
  ExportWriteHooks hooks;
  hooks.flush = [&](int rootFd, std::size_t count) {
    return std::make_unique<ProbeFlush>(chooseExportFlush(rootFd, count), log, 0, false);
  };
  Result<std::string> r = writeWorkspaceExport(dest.path(), entries, hooks);
  ASSERT_TRUE(r.ok()) << r.error().message();

  // Every file was complete before the one final flush began...
  EXPECT_EQ(log.events, (std::vector<std::string>{"file a/one.md", "file b/two.bin",
                                                  "file three.md", "finish"}));
  EXPECT_EQ(log.atFinish["a/one.md"], big);
  EXPECT_EQ(log.atFinish["b/two.bin"], big);
  EXPECT_EQ(log.atFinish["three.md"], "3");
  // ...and when success is reported nothing of it waits in memory for the disk.
  for (const char* f : {"/a/one.md", "/b/two.bin", "/three.md"}) {
    if (std::optional<std::uint64_t> pages = unwrittenPages(*r + f)) {
      EXPECT_EQ(*pages, 0u) << f;
    }
  }
}

TEST_P(WriteExportTest, FailedFlushRemovesTheFolderAndIsTheError) {
  struct Fault {
    const char* label;
    int failAtFile;  // 1-based; 0: none
    bool failAtFinish;
    std::string failedPath;  // relative to the export folder; empty: the folder itself
    std::vector<std::string> events;
  };
  const std::vector<Fault> faults = {
      {"the final flush", 0, true, "", {"file x/a.md", "file b.md", "file c.md", "finish"}},
      {"a file handed over", 2, false, "b.md", {"file x/a.md", "file b.md"}},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.label);
    TempDir dest;
    ProbeFlush::Log log;
    std::string folderPath;
    ExportWriteHooks hooks;
    hooks.folderMade = [&](const std::string& made) { folderPath = made; };
    hooks.flush = [&](int rootFd, std::size_t count) {
      return std::make_unique<ProbeFlush>(chooseExportFlush(rootFd, count), log, f.failAtFile,
                                          f.failAtFinish);
    };
    Result<std::string> r = writeWorkspaceExport(
        dest.path(), {text("x/a.md", "1"), text("b.md", "2"), text("c.md", "3")}, hooks);
    ASSERT_FALSE(r.ok());
    const std::string path = f.failedPath.empty() ? folderPath : f.failedPath;
    EXPECT_EQ(r.error().message(),
              (f.failAtFinish ? "sync " : "close ") + path + ": Input/output error");
    EXPECT_EQ(log.events, f.events);  // the writer stops at the first failure
    EXPECT_TRUE(listDir(dest.path()).empty());
  }
}

TEST(ExportWorkspaceTest, RefusedListShowsNoDialog) {
  FakeDialogs dialogs;
  App app;
  Result<std::string> r = app.ExportWorkspace({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "export must contain 1\u2013210,000 entries");
  r = app.ExportWorkspace({text("notes/readme.txt", "x")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unsupported export file type");
  EXPECT_TRUE(dialogs.folderTitles.empty());
}

TEST(ExportWorkspaceTest, DialogCancelAndErrorTouchNothing) {
  TempDir dest;
  FakeDialogs dialogs;
  App app;
  Result<std::string> cancelled = app.ExportWorkspace({text("a.md", "x")});
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(*cancelled, "");
  EXPECT_EQ(dialogs.folderTitles, std::vector<std::string>{"Choose export destination"});

  dialogs.folderAnswer = Error("the dialog broke");
  Result<std::string> failed = app.ExportWorkspace({text("a.md", "x")});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "the dialog broke");
  EXPECT_TRUE(listDir(dest.path()).empty());
}

TEST(ExportWorkspaceTest, MissingDestinationIsAWrappedFailure) {
  TempDir dest;
  FakeDialogs dialogs;
  dialogs.folderAnswer = dest / "gone";
  App app;
  Result<std::string> r = app.ExportWorkspace({text("a.md", "x")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "workspace export failed: open " + (dest / "gone") + ": No such file or directory");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(),
            "open " + (dest / "gone") + ": No such file or directory");
}

TEST(ExportWorkspaceTest, ThroughTheBridgeFromJsonText) {
  TempDir dest;
  FakeDialogs dialogs;
  dialogs.folderAnswer = dest.path();
  App app;
  Bindings bindings;
  registerAllBindings(bindings, app);
  ASSERT_TRUE(bindings.has("ExportWorkspace"));
  const std::string args =
      R"([[{"path":"A/b.md","contents":"hi \u00e9","directory":false},)"
      R"({"base64":"AAEC","path":"A/f.bin","contents":"","directory":false}]])";
  Result<Json> r = bindings.callText("ExportWorkspace", args, Caller{});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->is_string());
  const std::string out = r->get<std::string>();
  EXPECT_EQ(readFile(out + "/A/b.md"), "hi \xc3\xa9");
  EXPECT_EQ(readFile(out + "/A/f.bin"), std::string("\0\1\2", 3));

  // A malformed list is refused by the decoder before validation or a dialog.
  Result<Json> bad = bindings.callText("ExportWorkspace", R"([[{"path":1}]])", Caller{});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(dialogs.folderTitles.size(), 1u);
}

}  // namespace
}  // namespace pindral
