/*
 * Tests the scan that names the applications recording from the microphone. FakeSystem stands in
 * for the capture stream list, the process table and the desktop application list, and env() hands
 * all three, together with an own pid of 100, to scanMicUsers. The fixture builds a process tree
 * with two browsers, a web engine helper, a shell script chain and a nine-deep chain. Each test
 * sets the stream list and compares the names the scan returns. The last test drives the C-style
 * buffer entry and MicUsers through setScanEnv.
 */
#include "core/detection/mic_users.h"

#include <gtest/gtest.h>

#include <map>

namespace pindral::detection {
namespace {

// A process table, a list of capture streams and the installed desktop applications, as a test
// describes them.
struct FakeSystem final : CaptureStreamList, ProcessTable, DesktopApplications {
  struct Process {
    int parent;
    std::string exe;
    std::vector<std::string> args;
  };
  // Starts as an empty list, which means the server answers with no streams; nullopt means no
  // answer at all.
  std::optional<std::vector<CaptureStream>> streams = std::vector<CaptureStream>{};
  std::map<int, Process> processes;
  std::map<std::string, std::string> desktop;  // executable path -> application name

  std::optional<std::vector<CaptureStream>> captureStreams() override { return streams; }
  // Unknown pids report parent 0, an empty path and no arguments, which gives an ancestor walk
  // nothing further to follow.
  int parentOf(int pid) override {
    auto it = processes.find(pid);
    return it == processes.end() ? 0 : it->second.parent;
  }
  std::string executablePath(int pid) override {
    auto it = processes.find(pid);
    return it == processes.end() ? "" : it->second.exe;
  }
  std::vector<std::string> commandLine(int pid) override {
    auto it = processes.find(pid);
    return it == processes.end() ? std::vector<std::string>{} : it->second.args;
  }
  std::optional<std::string> nameOfExecutable(const std::string& path) override {
    auto it = desktop.find(path);
    if (it == desktop.end()) return std::nullopt;
    return it->second;
  }

  // The one object serves as all three sources, and 100 marks the scan's own process.
  ScanEnv env() { return ScanEnv{this, this, this, kOwnPid}; }
  static constexpr int kOwnPid = 100;
};

class MicUsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // init(1) -> session(10) -> our app(100) -> its web process(101)
    //                       \-> firefox(200) -> content process(201)
    //                       \-> epiphany(300) -> WebKitWebProcess(301)
    //                       \-> shell(400) -> zoom-helper script(401) -> arecord(402)
    //                       \-> a chain of nine processes 500..508, a desktop app at the top
    sys_.processes = {
        {10, {1, "/usr/bin/session", {"session"}}},
        {100, {10, "/usr/bin/pindral", {"pindral"}}},
        {101, {100, "/usr/lib/webkit2gtk-4.1/WebKitWebProcess", {"WebKitWebProcess", "9"}}},
        {200, {10, "/usr/lib/firefox/firefox", {"firefox"}}},
        {201, {200, "/usr/lib/firefox/firefox", {"firefox", "-contentproc", "4"}}},
        {300, {10, "/usr/bin/epiphany", {"epiphany"}}},
        {301, {300, "/usr/lib/webkit2gtk-4.1/WebKitWebProcess", {"WebKitWebProcess", "12"}}},
        {400, {10, "/usr/bin/bash", {"bash"}}},
        {401, {400, "/opt/zoom/zoom", {"zoom"}}},
        {402, {401, "/usr/bin/arecord", {"arecord"}}},
    };
    // pid 500 hangs off the session and each later pid off the one before it, so above 508 come
    // 507 down to 500, and then 10.
    for (int pid = 500; pid <= 508; ++pid) {
      sys_.processes[pid] = {
          pid == 500 ? 10 : pid - 1, "/usr/bin/link" + std::to_string(pid), {"link"}};
    }
    // Both link500 and link501 are desktop applications, so the depth of the walk decides which
    // one is found.
    sys_.desktop = {{"/usr/lib/firefox/firefox", "Firefox"}, {"/usr/bin/epiphany", "Web"},
                    {"/opt/zoom/zoom", "Zoom Meetings"},     {"/usr/bin/pindral", "Pindral"},
                    {"/usr/bin/link500", "Deep App"},        {"/usr/bin/link501", "Less Deep App"}};
  }

  std::vector<std::string> scan() {
    auto names = scanMicUsers(sys_.env());
    EXPECT_TRUE(names.has_value());
    return names.value_or(std::vector<std::string>{});
  }

  FakeSystem sys_;
};

TEST_F(MicUsersTest, NamesEachRecordingApplicationByTheRules) {
  struct Case {
    const char* what;
    CaptureStream stream;
    std::vector<std::string> names;
  } cases[] = {
      {"application name first", {"Slack", 402, "arecord"}, {"Slack"}},
      {"desktop application among the ancestors", {"", 402, "arecord"}, {"Zoom Meetings"}},
      {"executable name at last", {"", 400, "bash"}, {"bash"}},
      {"executable from the process table", {"", 400, ""}, {"bash"}},
      {"no process known", {"", 0, ""}, {}},
      {"web engine helper under its browser",
       {"WebKitWebProcess", 301, "WebKitWebProcess"},
       {"Web"}},
      {"browser content process", {"", 201, "firefox"}, {"Firefox"}},
      {"own process", {"Pindral", FakeSystem::kOwnPid, "pindral"}, {}},
      {"own descendant", {"WebKitWebProcess", 101, "WebKitWebProcess"}, {}},
      {"monitor source", {"OBS", 402, "arecord", true, false}, {}},
      {"module stream", {"Loopback", 0, "", false, true}, {}},
      // The walk examines the process and seven ancestors: 508 .. 501, never 500.
      {"walk of eight processes", {"", 508, "link508"}, {"Less Deep App"}},
  };
  for (const Case& c : cases) {
    sys_.streams = std::vector<CaptureStream>{c.stream};
    EXPECT_EQ(scan(), c.names) << c.what;
  }
  // Once link501 is no longer a desktop application, none of 508 down to 501 is one, so the name
  // falls back to the stream's binary name.
  sys_.desktop.erase("/usr/bin/link501");
  sys_.streams = std::vector<CaptureStream>{{"", 508, "link508"}};
  EXPECT_EQ(scan(), std::vector<std::string>{"link508"}) << "the ninth process is not examined";
}

TEST_F(MicUsersTest, KeepsFirstSeenOrderAndNamesEachApplicationOnce) {
  // Expected: 402 resolves through its ancestor 401 to Zoom Meetings, the second Zoom and Slack
  // entries repeat names already found, 301 resolves to Web, and pid 100 is the scan's own
  // process.
  sys_.streams = std::vector<CaptureStream>{
      {"", 402, "arecord"},        // Zoom Meetings
      {"Slack", 0, ""},            //
      {"", 401, "zoom"},           // Zoom again, from its main process
      {"", 301, "WebKit"},         // Web
      {"Slack", 0, ""},            //
      {"Pindral", 100, "pindral"}  // ours
  };
  EXPECT_EQ(scan(), (std::vector<std::string>{"Zoom Meetings", "Slack", "Web"}));
}

TEST_F(MicUsersTest, NativeEntryJoinsTruncatesAndReportsNoServer) {
  // setScanEnv returns the environment it replaces, which is restored at the end of the test.
  std::optional<ScanEnv> old = setScanEnv(sys_.env());
  char buf[2048];
  sys_.streams = std::vector<CaptureStream>{{"Zoom", 0, ""}, {"Slack", 0, ""}};
  EXPECT_EQ(PindralMicUsers(buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "Zoom\nSlack");

  // Names longer than the room: the text is cut at capacity - 1 bytes, the count stays.
  std::vector<CaptureStream> many;
  std::string joined;
  for (int i = 0; i < 30; ++i) {
    // 96 bytes each, 97 with the newline.
    std::string name = (i < 10 ? "App 0" : "App ") + std::to_string(i) + std::string(90, 'x');
    joined += (i > 0 ? "\n" : "") + name;
    many.push_back({name});
  }
  sys_.streams = many;
  EXPECT_EQ(PindralMicUsers(buf, sizeof buf), 30);
  // A 2048-byte buffer holds 2047 text bytes and the terminator; 21 names with their newlines fill
  // 21 * 97 = 2037 bytes, leaving 10 bytes of the 22nd name.
  EXPECT_EQ(std::string(buf), joined.substr(0, 2047));
  meeting::MicUsersResult users = meeting::MicUsers();
  EXPECT_TRUE(users.ok);
  // MicUsers sees only the cut text, so it yields 21 whole names and a 22nd of 2047 - 2037 = 10
  // bytes.
  ASSERT_EQ(users.names.size(), 22u);  // 21 whole names and a cut one
  EXPECT_EQ(users.names[21], many[21].applicationName.substr(0, 2047 - 21 * 97));
  char small[4];
  // A 4-byte buffer takes 3 text bytes and the terminator, while the count still reports all 30
  // names.
  EXPECT_EQ(PindralMicUsers(small, sizeof small), 30);
  EXPECT_STREQ(small, "App");

  sys_.streams = std::vector<CaptureStream>{};
  // Setting a non-empty first byte shows that an empty result still writes the terminator.
  buf[0] = 'x';
  EXPECT_EQ(PindralMicUsers(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  users = meeting::MicUsers();
  EXPECT_TRUE(users.ok);
  EXPECT_TRUE(users.names.empty());

  sys_.streams = std::nullopt;  // no audio server answers
  buf[0] = 'x';
  // A stream list of nullopt gives -1, an empty text, and MicUsers reporting not ok.
  EXPECT_EQ(PindralMicUsers(buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
  users = meeting::MicUsers();
  EXPECT_FALSE(users.ok);
  EXPECT_TRUE(users.names.empty());

  setScanEnv(std::nullopt);
  EXPECT_EQ(PindralMicUsers(buf, sizeof buf), -1) << "no backend installed";
  EXPECT_EQ(PindralMicUsers(nullptr, 0), -1) << "no room at all";
  setScanEnv(old);
}

}  // namespace
}  // namespace pindral::detection
