// Meeting detection against a real PulseAudio daemon with other applications recording from
// its virtual microphone. Runs inside scripts/itest/detection.sh, which also installs a desktop
// entry "Meeting Recorder" for a copy of pacat at $PINDRAL_ITEST_RECORDER.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/app/app.h"
#include "core/detection/mic_users.h"
#include "core/detection/poll.h"
#include "core/meeting/meeting.h"
#include "core/shell/shell.h"
#include "itests/meeting/thread_queue.h"
#include "linux/detection/processes.h"
#include "linux/detection/pulse_streams.h"
#include "platform/event_shell.h"

namespace pindral {
namespace {

using namespace std::chrono_literals;

// A recording process. A foreign one is started through an intermediate process that exits at
// once, so it is not a descendant of this test, like an application the user started.
class Recorder {
 public:
  Recorder(std::vector<std::string> argv, bool foreign) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      if (foreign && ::fork() != 0) ::_exit(0);
      pid_t self = ::getpid();
      [[maybe_unused]] ssize_t n = ::write(fds[1], &self, sizeof self);
      ::close(fds[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::freopen("/dev/null", "w", stdout);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    if (::read(fds[0], &pid_, sizeof pid_) != sizeof pid_) pid_ = 0;
    ::close(fds[0]);
    if (foreign) ::waitpid(child, nullptr, 0);
    child_ = foreign ? 0 : child;
  }
  ~Recorder() { stop(); }
  void stop() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
    pid_ = child_ = 0;
  }

 private:
  pid_t pid_ = 0;
  pid_t child_ = 0;
};

std::vector<std::string> pacat(const std::string& program, const std::string& clientName,
                               const std::string& device = "") {
  std::vector<std::string> argv = {program, "--record", "--raw", "--client-name=" + clientName};
  if (!device.empty()) argv.push_back("--device=" + device);
  return argv;
}

class DetectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr ||
        std::getenv("PINDRAL_ITEST_RECORDER") == nullptr) {
      GTEST_SKIP() << "needs scripts/itest/detection.sh";
    }
    old_ = detection::setScanEnv(
        detection::ScanEnv{&streams_, &processes_, &applications_, static_cast<int>(::getpid())});
  }
  void TearDown() override {
    if (old_) detection::setScanEnv(*old_);
  }
  // Scans until `want` holds or ten seconds have passed; returns the last names.
  template <typename Want>
  std::vector<std::string> scanUntil(Want want) {
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) {
      meeting::MicUsersResult r = meeting::MicUsers();
      EXPECT_TRUE(r.ok);
      names = r.names;
      if (want(names)) break;
      std::this_thread::sleep_for(100ms);
    }
    return names;
  }

  linux_backend::PulseCaptureStreams streams_;
  linux_backend::ProcTable processes_;
  linux_backend::DesktopEntries applications_;
  std::optional<detection::ScanEnv> old_;
};

TEST_F(DetectionTest, NamesOtherRecordersAndSkipsOwnMonitorAndModuleStreams) {
  std::string recorder = std::getenv("PINDRAL_ITEST_RECORDER");
  // The daemon's remap source already records micfeed's monitor as a module stream.
  EXPECT_TRUE(scanUntil([](auto&) { return true; }).empty());

  Recorder named(pacat("pacat", "Zoom Test"), true);
  Recorder desktop(pacat(recorder, ""), true);  // no application name: its desktop entry
  Recorder bare(pacat("pacat", ""), true);      // neither: its executable
  Recorder monitor(pacat("pacat", "Monitor Reader", "speaker.monitor"), true);
  Recorder own(pacat("pacat", "Own Child"), false);
  std::vector<std::string> names =
      scanUntil([](const std::vector<std::string>& n) { return n.size() >= 3; });
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Meeting Recorder", "Zoom Test", "pacat"}));

  char buf[2048];
  EXPECT_EQ(PindralMicUsers(buf, sizeof buf), 3);
}

TEST_F(DetectionTest, NoAudioServerMeansUnsupported) {
  std::string server = std::getenv("PULSE_SERVER");
  ::setenv("PULSE_SERVER", "unix:/nonexistent/pindral-native", 1);
  App app;
  EXPECT_FALSE(app.MeetingDetection());
  char buf[16] = "x";
  EXPECT_EQ(PindralMicUsers(buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
  ::setenv("PULSE_SERVER", server.c_str(), 1);
  EXPECT_TRUE(app.MeetingDetection());
}

class PageShell final : public EventShell {
 public:
  // Waits for the event with this value; ten seconds at most.
  bool waitFor(const std::string& event, const std::string& value) {
    return waitUntil(10s, [&](const Events& seen) {
      return std::find(seen.begin(), seen.end(), std::make_pair(event, value)) != seen.end();
    });
  }
};

TEST_F(DetectionTest, PollTellsThePageWhenAnotherApplicationStartsAndStopsRecording) {
  ThreadQueue queue;
  setMainQueue(&queue);
  auto page = std::make_shared<PageShell>();
  setShellHandle(page);
  App app;
  app.watchMeetings();

  auto recorder = std::make_unique<Recorder>(pacat("parecord", "Team Call"), true);
  EXPECT_TRUE(page->waitFor("meeting-mic", "Team Call"));
  recorder.reset();
  EXPECT_TRUE(page->waitFor("meeting-mic", ""));
  {
    std::lock_guard<std::mutex> lock(page->mu);
    EXPECT_EQ(page->events, (std::vector<std::pair<std::string, std::string>>{
                                {"meeting-mic", "Team Call"}, {"meeting-mic", ""}}));
  }
  detection::resetMicrophonePoll();
  meeting::Listen(nullptr);
  setShellHandle(nullptr);
  setMainQueue(nullptr);
}

// The audio server answers only after the app has started (here: its socket appears 4 seconds
// in, after the poll's first question failed): the poll keeps asking and reports recorders once
// the server answers.
TEST_F(DetectionTest, PollStartsReportingWhenTheServerAnswersLate) {
  std::string server = std::getenv("PULSE_SERVER");
  std::string late = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/late-native";
  auto recorder = std::make_unique<Recorder>(pacat("parecord", "Late Call"), true);
  ::setenv("PULSE_SERVER", ("unix:" + late).c_str(), 1);
  ThreadQueue queue;
  setMainQueue(&queue);
  auto page = std::make_shared<PageShell>();
  setShellHandle(page);
  App app;
  EXPECT_FALSE(app.MeetingDetection());
  app.watchMeetings();
  std::this_thread::sleep_for(4s);
  // The same daemon starts answering on the socket the app was given.
  std::string module;
  std::string load =
      "PULSE_SERVER=" + server +
      " pactl load-module module-native-protocol-unix auth-anonymous=1 socket=" + late;
  if (FILE* p = ::popen(load.c_str(), "r")) {
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, p) != nullptr) module = std::to_string(std::atoi(buf));
    ::pclose(p);
  }
  ASSERT_FALSE(module.empty());
  EXPECT_TRUE(page->waitFor("meeting-mic", "Late Call"));
  EXPECT_TRUE(app.MeetingDetection());
  detection::resetMicrophonePoll();
  recorder.reset();
  std::system(("PULSE_SERVER=" + server + " pactl unload-module " + module).c_str());
  ::setenv("PULSE_SERVER", server.c_str(), 1);
  meeting::Listen(nullptr);
  setShellHandle(nullptr);
  setMainQueue(nullptr);
}

}  // namespace
}  // namespace pindral
