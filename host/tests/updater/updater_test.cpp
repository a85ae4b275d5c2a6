// The update framework end to end inside the core: a real loopback feed, real archives signed
// with a throw-away key, a real installation folder; only the windows and the relaunch are fakes.
#include "core/updater/updater.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/manual_queue.h"
#include "core/base/tracked_tasks.h"
#include "core/updater/archive.h"
#include "core/updater/installation.h"
#include "tests/updater/updater_fixture.h"

namespace pindral::updater {
namespace {
using namespace testing;
namespace fs = std::filesystem;

// Each test gets its own installation folder, a manually driven main queue and tracked background
// tasks, so settle() can run everything to completion without real waiting.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setMainQueue(&queue);
    root = dir.path();
    useRoot(root);
  }
  // Clears the global update state first, so later tests start without a question, platform or
  // pending installation left over from this one.
  void TearDown() override {
    resetUpdatesForTesting();
    setMainQueue(nullptr);
  }
  void useRoot(const std::string& r) {
    root = r;
    executable = layOutInstallation(root);
  }
  // The config points at the loopback feed and claims version 0.1.0. dpkgInfo is an empty
  // temporary folder, so the copy is not seen as package-managed. The relaunch is only recorded.
  // startUpdater binds the fixture's delegate.
  std::unique_ptr<Updater> makeUpdater(const std::string& publicKey) {
    UpdaterConfig config;
    config.feedUrl = server.url("/feed.json");
    config.publicKey = publicKey;
    config.currentVersion = "0.1.0";
    config.executable = executable;
    config.dpkgInfo = dpkg.path();
    config.relaunch = [this](const std::string& r) {
      relaunched.push_back(r);
      return okStatus();
    };
    auto u = std::make_unique<Updater>(std::move(config), windows);
    u->startUpdater(delegate);
    return u;
  }
  // Serves `archive` as version 0.2.0 in a feed signed with `signer`.
  void publish(const std::string& archive, const KeyPair& signer) {
    server.put("/a.tar.gz", archive);
    server.put("/feed.json",
               Json{{"versions", {feedEntry("0.2.0", server.url("/a.tar.gz"), archive, signer)}}}
                   .dump());
  }
  // Lets background tasks and the main queue run until neither has anything left.
  void settle() {
    // Background tasks and the main queue can each post work to the other, so they are drained in
    // turns. The loop stops once a round ran nothing on the queue and nothing is pending after the
    // tasks have finished, and it gives up after 200 rounds.
    for (int i = 0; i < 200; ++i) {
      tasks.waitAll();
      if (queue.runUntilIdle() == 0) {
        tasks.waitAll();
        if (queue.pending() == 0) return;
      }
    }
  }
  void checkAndInstall(Updater& u) {
    // Clearing answer first means only an offer made by this check is accepted; a callback left
    // from an earlier case is never invoked.
    windows->answer = nullptr;
    u.checkForUpdates();
    settle();
    if (windows->answer) {
      windows->answer(true);
      settle();
    }
  }
  // Returns the link target as stored, a bare folder name such as "pindral-0.1.0", not a full
  // path.
  std::string currentTarget() { return fs::read_symlink(root + "/current").string(); }

  // The server comes first: its accept loop runs for the whole test, outside the tracked tasks.
  FeedServer server;
  ManualClock clock;
  ManualQueue queue{clock};
  TrackedTasks tasks;
  // These are the installation root, an empty package-manager info folder, and a scratch folder
  // for building archives.
  TempDir dir, dpkg, scratch;
  std::string root, executable;
  KeyPair key;
  std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
  PindralUpdateDelegate delegate;
  std::vector<std::string> relaunched;
};

// The full path: check, offer 0.2.0, answer Install, download with progress, unpack beside the old
// folder, switch "current", relaunch and close the window.
TEST_F(UpdaterTest, InstallsTheNewestVersionAndRelaunches) {
  publish(makeArchive(releaseTree("0.2.0"), scratch.path()), key);
  auto u = makeUpdater(key.publicKey());
  u->checkForUpdates();
  settle();
  ASSERT_EQ(windows->states, (std::vector<std::string>{"checking", "available 0.2.0 over 0.1.0"}));
  EXPECT_EQ(windows->offered.notes, "Faster sync.");
  EXPECT_EQ(currentTarget(), "pindral-0.1.0") << "nothing changes before Install";
  windows->answer(true);
  settle();
  EXPECT_EQ(windows->states.back(), "closed");
  EXPECT_NE(std::find(windows->states.begin(), windows->states.end(), "progress"),
            windows->states.end());
  EXPECT_EQ(currentTarget(), "pindral-0.2.0");
  // The relaunch is given the installation root, so the new version starts through the switched
  // "current" link.
  EXPECT_EQ(relaunched, std::vector<std::string>{root});
  EXPECT_EQ(readFile(root + "/current/bin/pindral"), "#!/bin/sh\necho 0.2.0\n");
  // The 0755 mode written into the archive entry has to survive unpacking.
  EXPECT_EQ(testing_export::modeOf(root + "/current/bin/pindral") & 0777, 0755u);
  EXPECT_EQ(fs::read_symlink(root + "/current/share/icons/hicolor/48x48/apps/pindral.png"),
            "app.pindral.Pindral.png");
  EXPECT_EQ(listDir(root), (std::vector<std::string>{"current", "pindral-0.1.0", "pindral-0.2.0"}))
      << "no temporary folder remains; the running version stays";
}

TEST_F(UpdaterTest, UpToDateWhenTheFeedHasNothingNewer) {
  std::string archive = makeArchive(releaseTree("0.1.0"), scratch.path());
  // The feed offers only the same version and an older one. Their URLs /a and /b are never served,
  // so any download attempt would fail instead of reporting up to date.
  server.put("/feed.json",
             Json{{"versions", {feedEntry("0.1.0", server.url("/a"), archive, key),
                                feedEntry("0.0.9", server.url("/b"), archive, key)}}}
                 .dump());
  auto u = makeUpdater(key.publicKey());
  u->checkForUpdates();
  settle();
  EXPECT_EQ(windows->states, (std::vector<std::string>{"checking", "up to date 0.1.0"}));
}

TEST_F(UpdaterTest, LaterLeavesEverythingAsItWas) {
  publish(makeArchive(releaseTree("0.2.0"), scratch.path()), key);
  auto u = makeUpdater(key.publicKey());
  u->checkForUpdates();
  settle();
  // Declining must leave no unpacked folder behind and the updater idle again.
  windows->answer(false);
  settle();
  EXPECT_EQ(listDir(root), (std::vector<std::string>{"current", "pindral-0.1.0"}));
  EXPECT_TRUE(relaunched.empty());
  EXPECT_FALSE(u->busy());
}

// Every refused update names its reason, and the installation stays exactly as it was.
TEST_F(UpdaterTest, BadFeedsAndArchivesAreRefusedWithoutChangingTheInstallation) {
  // The good archive is built once; each case breaks one thing about what is served.
  const std::string good = makeArchive(releaseTree("0.2.0"), scratch.path());
  KeyPair other;
  struct Case {
    const char* name;
    std::function<void()> serve;
    const char* reason;
  };
  auto withEntry = [&](std::function<void(Json&)> edit) {
    // edit is captured by value because the returned serve function is called later, after
    // withEntry has returned.
    return [&, edit] {
      server.put("/a.tar.gz", good);
      Json entry = feedEntry("0.2.0", server.url("/a.tar.gz"), good, key);
      edit(entry);
      server.put("/feed.json", Json{{"versions", {entry}}}.dump());
    };
  };
  std::string tampered = good;
  // Flips one bit in the middle byte. The tampered case then publishes the tampered bytes' own
  // hash, and the size is unchanged, so only the signature check, made over the good bytes, can
  // catch it.
  tampered[tampered.size() / 2] ^= 0x40;
  const std::vector<Case> cases = {
      {"unreachable", [&] { server.put("/feed.json", ""); }, nullptr},
      {"malformed", [&] { server.put("/feed.json", "{\"versions\": [{\"version\": 2}]}"); },
       "the update feed is malformed"},
      {"not JSON", [&] { server.put("/feed.json", "<html>"); }, "the update feed is malformed"},
      {"unsigned", withEntry([](Json& e) { e.erase("signature"); }), "the update is not signed"},
      {"signed by another key", [&] { publish(good, other); }, "the update is not signed by Pindral"},
      {"size differs", withEntry([](Json& e) { e["size"] = e["size"].get<int>() - 1; }),
       "the downloaded update has the wrong size"},
      {"hash differs", withEntry([&](Json& e) { e["sha256"] = sha256Hex("x"); }),
       "the downloaded update does not match its checksum"},
      {"tampered archive",
       [&] {
         server.put("/a.tar.gz", tampered);
         Json entry = feedEntry("0.2.0", server.url("/a.tar.gz"), good, key);
         entry["sha256"] = sha256Hex(tampered);
         server.put("/feed.json", Json{{"versions", {entry}}}.dump());
       },
       "the update is not signed by Pindral"},
      {"plain HTTP elsewhere", withEntry([](Json& e) { e["url"] = "http://example.com/a.tar.gz"; }),
       "the update feed is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    windows->states.clear();
    c.serve();
    auto u = makeUpdater(key.publicKey());
    // Port 1 on loopback has no listener, so the fetch fails and the reason starts with the "could
    // not be reached" prefix.
    if (std::string(c.name) == "unreachable") {
      UpdaterConfig config;
      config.feedUrl = "http://127.0.0.1:1/feed.json";
      config.publicKey = key.publicKey();
      config.currentVersion = "0.1.0";
      config.executable = executable;
      config.dpkgInfo = dpkg.path();
      u = std::make_unique<Updater>(std::move(config), windows);
    }
    checkAndInstall(*u);
    ASSERT_EQ(windows->states.back(), "error");
    if (c.reason) {
      EXPECT_EQ(windows->error, c.reason) << ::testing::PrintToString(windows->states);
    } else {
      EXPECT_EQ(windows->error.rfind("the update feed could not be reached: ", 0), 0u)
          << windows->error;
    }
    // Whatever the reason, the installation folder, the link and the relaunch record must stay
    // untouched.
    EXPECT_EQ(listDir(root), (std::vector<std::string>{"current", "pindral-0.1.0"}));
    EXPECT_EQ(currentTarget(), "pindral-0.1.0");
    EXPECT_TRUE(relaunched.empty());
    EXPECT_FALSE(u->busy());
  }
}

// Archives whose entries reach outside their folder are refused as a whole, even when signed.
TEST_F(UpdaterTest, ArchivesWithEntriesOutsideTheirFolderAreRefused) {
  const std::string top = "pindral-0.2.0";
  auto tree = [&](Entry extra) {
    auto entries = releaseTree("0.2.0");
    entries.push_back(std::move(extra));
    return entries;
  };
  // Each case adds one bad entry to an otherwise valid signed tree: an absolute path, a ".."
  // escape, a second top folder, an absolute or climbing symlink, a hard link to outside, or a
  // device node.
  const std::vector<std::pair<const char*, std::vector<Entry>>> cases = {
      {"absolute path", tree({"/tmp/pindral-planted", 'f', "x"})},
      {"dot-dot", tree({top + "/../planted", 'f', "x"})},
      {"other top folder", tree({"pindral-0.3.0/bin/pindral", 'f', "x"})},
      {"absolute link", tree({top + "/bin/evil", 'l', "/etc/passwd"})},
      {"link out", tree({top + "/share/evil", 'l', "../../current"})},
      {"hard link out", tree({top + "/bin/evil", 'h', "/etc/passwd"})},
      {"device", tree({top + "/bin/null", 'c', ""})},
  };
  for (const auto& [name, entries] : cases) {
    SCOPED_TRACE(name);
    windows->states.clear();
    publish(makeArchive(entries, scratch.path()), key);
    auto u = makeUpdater(key.publicKey());
    checkAndInstall(*u);
    ASSERT_EQ(windows->states.back(), "error");
    EXPECT_EQ(windows->error, "the update archive has entries outside its folder");
    EXPECT_EQ(listDir(root), (std::vector<std::string>{"current", "pindral-0.1.0"}));
    // Besides the error, nothing may have been written to the places these entries aim at.
    EXPECT_FALSE(fs::exists("/tmp/pindral-planted"));
    EXPECT_FALSE(fs::exists(dir.path() + "/../planted"));
    EXPECT_TRUE(relaunched.empty());
  }
}

// A full disk while downloading, and while unpacking (zeros compress to almost nothing): the old
// installation is untouched and the partial files are gone.
TEST_F(UpdaterTest, FullDiskLeavesTheOldInstallationAndNoPartialFiles) {
  // 3 << 20 is 3,145,728 random bytes, which barely compress, so the download alone overflows the
  // 1 MiB disk. The same size of zeros compresses to a small archive that downloads fine and then
  // overflows while unpacking.
  std::string big(3 << 20, 'z');
  for (char& c : big) c = static_cast<char>(std::rand());
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"download", big},
      {"unpacking", std::string(3 << 20, '\0')},
  };
  for (const auto& [name, payload] : cases) {
    SCOPED_TRACE(name);
    // A 1 MiB tmpfs gives a disk that really fills up; without root the test is skipped.
    testing_export::SmallTmpfs disk("size=1m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    // Lays out a fresh 0.1.0 installation on the small disk and makes it the root.
    useRoot(disk.path());
    windows->states.clear();
    auto entries = releaseTree("0.2.0");
    entries.push_back({"pindral-0.2.0/share/payload", 'f', payload});
    publish(makeArchive(entries, scratch.path()), key);
    auto u = makeUpdater(key.publicKey());
    checkAndInstall(*u);
    ASSERT_EQ(windows->states.back(), "error");
    EXPECT_NE(windows->error.find(std::string(name) == "download" ? "No space left on device"
                                                                  : "the update could not be unpacked"),
              std::string::npos)
        << windows->error;
    EXPECT_EQ(listDir(root), (std::vector<std::string>{"current", "pindral-0.1.0"}));
    EXPECT_EQ(readFile(executable), "old");
    EXPECT_TRUE(relaunched.empty());
  }
}

// With unsaved work the switch and relaunch wait for the pending installation; until then the
// old version stays current.
TEST_F(UpdaterTest, PostponedRelaunchSwitchesOnlyWhenTheInstallationFinishes) {
  // The question answers through the unsaved flag. The platform has no framework factory, no menu,
  // and an alert that does nothing, so postponing needs no menu or UI.
  bool unsaved = true;
  startUpdates([&unsaved] { return unsaved; });
  setUpdatePlatform({nullptr, nullptr, [](auto&, auto&, auto&) {}});
  publish(makeArchive(releaseTree("0.2.0"), scratch.path()), key);
  auto u = makeUpdater(key.publicKey());
  checkAndInstall(*u);
  EXPECT_EQ(currentTarget(), "pindral-0.1.0");
  EXPECT_TRUE(fs::exists(root + "/pindral-0.2.0/bin/pindral")) << "unpacked, ready to switch";
  EXPECT_TRUE(relaunched.empty());
  // The new version is unpacked but held as a pending installation instead of being switched to.
  ASSERT_NE(delegate.pendingInstallation(), nullptr);
  unsaved = false;
  // With the work now saved, check() runs the pending installation instead of starting a new
  // check.
  delegate.check();
  settle();
  EXPECT_EQ(currentTarget(), "pindral-0.2.0");
  EXPECT_EQ(relaunched, std::vector<std::string>{root});
  setUpdatePlatform({});
}

TEST_F(UpdaterTest, CopiesThatDoNotUpdateThemselvesSaySo) {
  auto u = makeUpdater(key.publicKey());
  // Installed by the package manager: its list names the program.
  writeFile(dpkg / "pindral.list", "/.\n/usr\n" + fs::canonical(executable).string() + "\n");
  u->checkForUpdates();
  EXPECT_EQ(windows->noticeTitle, kPackageManagedTitle);
  std::remove((dpkg / "pindral.list").c_str());
  // A copy without the `current` link (a build folder, an archive unpacked anywhere).
  fs::remove(root + "/current");
  u->checkForUpdates();
  EXPECT_EQ(windows->noticeTitle, kNotUpdatableTitle);
  EXPECT_EQ(windows->states, (std::vector<std::string>{"notice", "notice"}));
  EXPECT_FALSE(u->busy());
}

TEST(FeedTest, VersionsCompareByNumberAndTheNewestWins) {
  // Versions compare number by number, so 10 beats 9 in the second place, and the test expects
  // "1.0" to equal "1.0.0".
  EXPECT_GT(compareVersions("0.10.0", "0.9.9"), 0);
  EXPECT_EQ(compareVersions("1.0", "1.0.0"), 0);
  EXPECT_LT(compareVersions("1.2.3", "1.2.4"), 0);
  for (const char* bad : {"", "1.", ".1", "1..2", "v1", "1.2.3.4.5", "1.-2", "01234567890"}) {
    EXPECT_FALSE(isVersion(bad)) << bad;
  }
  std::vector<Release> releases(3);
  releases[0].version = "0.3.0";
  releases[1].version = "0.10.0";
  releases[2].version = "0.2.0";
  // newestAfter returns the highest version strictly above the given one, whatever the feed's
  // order, and returns nothing when no version is higher.
  EXPECT_EQ(newestAfter(releases, "0.2.0")->version, "0.10.0");
  EXPECT_FALSE(newestAfter(releases, "0.10.0"));
}

TEST(FeedTest, OnlyHttpsOrThisComputerServesUpdates) {
  EXPECT_TRUE(isAllowedUrl("https://pindral.app/desktop/feed.json"));
  EXPECT_TRUE(isAllowedUrl("http://127.0.0.1:8788/feed.json"));
  EXPECT_FALSE(isAllowedUrl("http://pindral.app/feed.json"));
  EXPECT_FALSE(isAllowedUrl("http://127.0.0.1.evil.example/feed.json"));
  EXPECT_FALSE(isAllowedUrl("file:///etc/passwd"));
  EXPECT_FALSE(isAllowedUrl("https://pindral.app/a b"));
}

TEST(FeedTest, OversizedFeedIsRefused) {
  // The padding alone is kMaxFeedBytes long, so the whole body is over the limit before any JSON
  // is parsed.
  std::string huge = "{\"versions\": [], \"pad\": \"" + std::string(kMaxFeedBytes, 'x') + "\"}";
  EXPECT_EQ(parseFeed(huge).error().message(), "the update feed is too large");
}

TEST(InstallationTest, SwitchReplacesTheLinkInOneStep) {
  TempDir dir;
  std::string exe = layOutInstallation(dir.path());
  // "/nonexistent" as the package-manager folder means the copy can never count as package-managed
  // here.
  Installation inst = findInstallation(exe, "/nonexistent");
  ASSERT_EQ(inst.kind, InstallKind::kUpdatable);
  EXPECT_EQ(inst.running, "pindral-0.1.0");
  fs::create_directories(dir / "pindral-0.2.0/bin");
  ASSERT_TRUE(switchCurrent(inst.root, "pindral-0.2.0").ok());
  EXPECT_EQ(fs::read_symlink(dir / "current"), "pindral-0.2.0");
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"current", "pindral-0.1.0", "pindral-0.2.0"}));
  // The running copy is no longer current, so it is not "installed" any more until relaunched:
  // a second check from it would not find the layout.
  EXPECT_EQ(findInstallation(exe, "/nonexistent").kind, InstallKind::kNotUpdatable);
}

}  // namespace
}  // namespace pindral::updater
