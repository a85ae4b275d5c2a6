/*
 * Tests the meeting recording side of the app: how transcript lines are stamped, how meeting
 * events are routed to the page and the transcript file, the per-meeting folder under the
 * recordings root, discard and reveal confined to that root, and the registered bindings. Each
 * fixture test points XDG_CONFIG_HOME at a fresh temporary directory, installs a manual clock and
 * a FakeShell, and makes the app watch meeting events. TearDown undoes these steps after draining
 * pending events. FakeShell::sync is the barrier that tests call before they inspect events or
 * files, because delivery is not immediate.
 */
#include "core/meeting/recordings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/app/app.h"
#include "core/app/registry.h"
#include "core/base/manual_queue.h"
#include "core/meeting/meeting.h"
#include "core/shell/shell.h"
#include "platform/event_shell.h"

namespace pindral::meeting {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records page events; a test waits for a marker event to know every earlier one has arrived.
class FakeShell final : public EventShell {
 public:
  // Emits a numbered marker and waits up to 20 seconds until it is the last recorded event. It
  // then returns every event recorded before the marker and clears the list. Each call uses a new
  // number, so a marker left by an earlier sync cannot end the wait.
  std::vector<std::pair<std::string, std::string>> sync() {
    std::string mark = std::to_string(++marks);
    emitMeetingEvent("marker", mark);
    EXPECT_TRUE(waitUntil(20s, [&](const Events& seen) {
      return !seen.empty() && seen.back() == std::make_pair(std::string("meeting-marker"), mark);
    }));
    std::lock_guard<std::mutex> lock(mu);
    auto out = events;
    // Drops this call's own marker, so callers see only real events.
    out.pop_back();
    events.clear();
    return out;
  }

  // Source of distinct marker values across calls.
  int marks = 0;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Masks the mode down to its permission bits, so a directory made with 0700 compares equal to 0700
// whatever its type bits are.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class RecordingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so after the call tmpl holds the created path.
    char tmpl[] = "/tmp/pindral-meeting-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    config_ = tmpl;
    // Saved so that TearDown can restore the previous value, or unset the variable if it was
    // absent.
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old != nullptr) oldConfig_ = old;
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    setMeetingClock(&clock_);
    shell_ = std::make_shared<FakeShell>();
    setShellHandle(shell_);
    app_.watchMeetings();
    // The location where the code under test is expected to put recordings, derived from the
    // temporary config home.
    root_ = config_ + "/Pindral/Recordings";
  }
  void TearDown() override {
    // Drains in-flight events while the shell and clock are still installed, before they are torn
    // down.
    shell_->sync();
    Listen(nullptr);
    setShellHandle(nullptr);
    setMeetingClock(nullptr);
    if (oldConfig_) {
      ::setenv("XDG_CONFIG_HOME", oldConfig_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    fs::remove_all(config_);
  }

  // A meeting folder without asking any capture engine to start.
  std::string startFolder() {
    // Sets meetingDir and meetingStart under app_.mu as a real start would, so later text events
    // are stamped relative to this moment.
    std::string dir = root_ + "/" + folderName(clock_.wallNow());
    fs::create_directories(dir);
    std::lock_guard<std::mutex> lock(app_.mu);
    app_.meetingDir = dir;
    app_.meetingStart = clock_.wallNow();
    return dir;
  }

  ManualClock clock_;
  App app_;
  std::shared_ptr<FakeShell> shell_;
  std::string config_, root_;
  std::optional<std::string> oldConfig_;
};

// Cases: rounding is half up (1500 ms gives 2 s, 1499 ms gives 1 s, 59500 ms gives one minute).
// Hours never wrap at 24, so 100h59m59.6s rounds up to 101:00:00. A negative elapsed time clamps
// to zero.
TEST(TranscriptLine, StampsToTheNearestSecondWithUnwrappedHours) {
  struct Case {
    Duration elapsed;
    const char* stamp;
  } cases[] = {
      {std::chrono::milliseconds(3661400), "[01:01:01]"},
      {std::chrono::milliseconds(1500), "[00:00:02]"},
      {std::chrono::milliseconds(1499), "[00:00:01]"},
      {std::chrono::milliseconds(59500), "[00:01:00]"},
      {25h, "[25:00:00]"},
      {100h + 59min + 59s + 600ms, "[101:00:00]"},
      {-5s, "[00:00:00]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transcriptLine(c.elapsed, "me", "hi"), std::string(c.stamp) + " me: hi\n") << c.stamp;
  }
}

// Only lines whose second field is 1 are written to the file. Partials (0), a line without tabs
// and a flag of 2 reach only the page. 3661.4 s gives 01:01:01, and 25 h later gives 26:01:01. A
// tab inside the text survives.
TEST_F(RecordingsTest, FinalLinesReachTheFileAndThePagePartialsOnlyThePage) {
  std::string dir = startFolder();
  clock_.advance(std::chrono::milliseconds(3661400));
  emitMeetingEvent("text", "me\t0\tpartial words");
  emitMeetingEvent("text", "me\t1\tfinal\twith a tab");
  auto events = shell_->sync();  // lines are stamped when they are delivered
  clock_.advance(25h);
  emitMeetingEvent("text", "them\t1\tlater");
  emitMeetingEvent("text", "broken line");
  emitMeetingEvent("text", "me\t2\tnot final");
  auto later = shell_->sync();
  events.insert(events.end(), later.begin(), later.end());
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0],
            std::make_pair(std::string("meeting-text"), std::string("me\t0\tpartial words")));
  EXPECT_EQ(events[1].second, "me\t1\tfinal\twith a tab");
  std::string file = dir + "/transcript.txt";
  EXPECT_EQ(readFile(file), "[01:01:01] me: final\twith a tab\n[26:01:01] them: later\n");
  // The transcript must be readable by the owner only.
  EXPECT_EQ(modeOf(file), 0600u);
}

// An empty finished payload is replaced by the meeting folder, while a non-empty one passes
// unchanged. After a discard, the payload stays empty and a late final line creates nothing.
TEST_F(RecordingsTest, FinishedCarriesTheFolderUntilDiscarded) {
  std::string dir = startFolder();
  emitMeetingEvent("finished", "");
  emitMeetingEvent("finished", "kept as sent");
  auto events = shell_->sync();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], std::make_pair(std::string("meeting-finished"), dir));
  EXPECT_EQ(events[1].second, "kept as sent");

  ASSERT_TRUE(app_.DiscardMeeting().ok());
  EXPECT_FALSE(fs::exists(dir));
  emitMeetingEvent("finished", "");
  emitMeetingEvent("text", "me\t1\tafter discard");
  events = shell_->sync();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], std::make_pair(std::string("meeting-finished"), std::string()));
  EXPECT_EQ(events[1].second, "me\t1\tafter discard");
  EXPECT_FALSE(fs::exists(dir));            // the late line made no file (nor a folder)
  EXPECT_TRUE(app_.DiscardMeeting().ok());  // twice: nothing to do
}

TEST_F(RecordingsTest, StartMeetingMakesAPrivateFolderNamedByTheLocalStartTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  clock_.setWall(WallTime(std::chrono::seconds(1741356309)));  // 2025-03-07 14:05:09 UTC
  Result<std::string> dir = app_.StartMeeting("");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  // Colons of the time become hyphens in the folder name.
  EXPECT_EQ(*dir, root_ + "/2025-03-07 14-05-09");
  EXPECT_EQ(modeOf(*dir), 0700u);
  EXPECT_EQ(modeOf(config_ + "/Pindral"), 0700u);
  EXPECT_EQ(modeOf(root_), 0700u);
  {
    std::lock_guard<std::mutex> lock(app_.mu);
    EXPECT_EQ(app_.meetingDir, *dir);
    EXPECT_EQ(app_.meetingStart, clock_.wallNow());
  }
  // Within the same second a second start shares the folder.
  Result<std::string> again = app_.StartMeeting("en-US");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *dir);
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(RecordingsTest, StartMeetingFailsWithoutTouchingStateWhenTheFolderCannotBeMade) {
  fs::create_directories(config_ + "/Pindral");
  // A regular file at the root path makes directory creation fail.
  std::ofstream(root_) << "a file where the root should be";
  Result<std::string> dir = app_.StartMeeting("en-US");
  ASSERT_FALSE(dir.ok());
  std::lock_guard<std::mutex> lock(app_.mu);
  EXPECT_EQ(app_.meetingDir, "");
}

TEST_F(RecordingsTest, NoConfigurationFolderIsTheError) {
  ::unsetenv("XDG_CONFIG_HOME");
  std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  ::unsetenv("HOME");
  // With both variables unset, every path-based operation fails.
  EXPECT_EQ(app_.StartMeeting("").error().message(),
            "neither $XDG_CONFIG_HOME nor $HOME are defined");
  EXPECT_FALSE(app_.DiscardMeeting().ok());
  EXPECT_FALSE(app_.RevealRecording("/x").ok());
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", "relative/path", 1);
  EXPECT_FALSE(recordingsRoot().ok());
}

TEST_F(RecordingsTest, DiscardDeletesNothingOutsideTheRoot) {
  std::string outside = config_ + "/elsewhere";
  fs::create_directories(outside);
  fs::create_directories(root_);
  // Each path is outside the root, the root itself, or resolves outside it through "..". Discard
  // still reports success, removes nothing, and clears meetingDir.
  for (const std::string& remembered :
       {outside, root_, root_ + "/..", root_ + "/x/../../elsewhere"}) {
    {
      std::lock_guard<std::mutex> lock(app_.mu);
      app_.meetingDir = remembered;
    }
    EXPECT_TRUE(app_.DiscardMeeting().ok()) << remembered;
    EXPECT_TRUE(fs::exists(outside)) << remembered;
    EXPECT_TRUE(fs::exists(root_ + "/..")) << remembered;
    std::lock_guard<std::mutex> lock(app_.mu);
    EXPECT_EQ(app_.meetingDir, "");
  }
}

TEST_F(RecordingsTest, RevealAcceptsOnlyFoldersInsideTheRoot) {
  std::vector<std::string> revealed;
  // The hook records what it is asked to reveal, so the test can check that rejected paths never
  // reach it.
  RevealFolderFn old = setRevealFolder([&](const std::string& folder) -> Status {
    revealed.push_back(folder);
    if (!fs::exists(folder)) return Error("The file " + folder + " does not exist.");
    return okStatus();
  });
  std::string dir = startFolder();
  for (const std::string& bad :
       {dir + "/..", root_, root_ + "/", std::string("/etc"), std::string("relative/x"),
        root_ + "/../Recordings2/x", std::string("")}) {
    Status s = app_.RevealRecording(bad);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().message(), "not a Pindral recording") << bad;
  }
  EXPECT_TRUE(revealed.empty());
  // Accepted paths are normalised before the hook sees them: a trailing slash is dropped, and
  // "gone/./x/.." becomes root/gone. A missing folder's error comes from the hook.
  EXPECT_TRUE(app_.RevealRecording(dir + "/").ok());
  Status missing = app_.RevealRecording(root_ + "/gone/./x/..");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "The file " + root_ + "/gone does not exist.");
  EXPECT_EQ(revealed, std::vector<std::string>({dir, root_ + "/gone"}));
  // Restores the previous hook so other tests are not affected.
  setRevealFolder(std::move(old));
}

TEST_F(RecordingsTest, BindingsAreRegisteredWithStrictArguments) {
  Bindings bindings;
  registerAllBindings(bindings, app_);
  for (const char* name :
       {"StartMeeting", "StopMeeting", "PauseMeeting", "DiscardMeeting", "RevealRecording"}) {
    EXPECT_TRUE(bindings.has(name)) << name;
  }
  // A text argument where PauseMeeting expects none, or another type, is refused.
  EXPECT_FALSE(bindings.call("PauseMeeting", Json::array({"yes"}), Caller{}).ok());
  // The binding applies the same root check as the direct call.
  Result<Json> r = bindings.call("RevealRecording", Json::array({"/etc"}), Caller{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "not a Pindral recording");
}

}  // namespace
}  // namespace pindral::meeting
