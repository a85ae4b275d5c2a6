// A recording while audio devices come and go, through the real bindings, PulseAudio and
// PocketSphinx: the microphone falls silent while the others talk, the default output changes
// and disappears, the microphone disappears, and a stop comes right after the last words. Runs
// inside scripts/itest/meeting.sh, whose daemon has the sinks "speaker" and "micfeed" and the
// microphone "virtmic" (a remap of micfeed's monitor).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "core/app/app.h"
#include "core/app/registry.h"
#include "core/meeting/capture.h"
#include "core/meeting/meeting.h"
#include "core/shell/shell.h"
#include "itests/meeting/clips.h"
#include "itests/meeting/thread_queue.h"
#include "linux/meeting/pulse_capture.h"
#include "linux/meeting/sphinx_recognizer.h"
#include "platform/event_shell.h"

namespace pindral {
namespace {

using namespace std::chrono_literals;
using Event = std::pair<std::string, std::string>;

std::string clip(const char* id) {
  return itest::clipPath(std::string("sense_and_sensibility_01_austen_64kb-") + id);
}

int run(const std::string& command) { return std::system(command.c_str()); }

// The output of a command, trimmed.
std::string output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string moduleOf(const std::string& argumentsPart) {
  return output("pactl list short modules | grep -F -- '" + argumentsPart + "' | cut -f1");
}

class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "needs scripts/itest/meeting.sh";
    setMainQueue(&queue_);
    meeting::setCaptureEngine(std::make_shared<meeting::CaptureEngine>(
        meeting::CaptureEngine::Env{&queue_, nullptr, &audio_, &permissions_, &recognizers_}));
    setShellHandle(page_);
    app_.watchMeetings();
    registerAllBindings(bindings_, app_);
    Result<Json> dir = bindings_.call("StartMeeting", Json::array({"en-US"}), Caller{});
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    ASSERT_TRUE(waitFor({"meeting-started", "all"}, 20s));
  }
  void TearDown() override {
    if (std::getenv("PULSE_SERVER") == nullptr) return;
    (void)bindings_.call("StopMeeting", Json::array(), Caller{});
    waitFor({"meeting-finished", ""}, 30s, /*anyValue=*/true);
    (void)bindings_.call("DiscardMeeting", Json::array(), Caller{});
    // Leave the daemon as the fixture made it, also after a failure half-way.
    std::string headphones = moduleOf("sink_name=headphones");
    if (!headphones.empty()) run("pactl unload-module " + headphones);
    if (moduleOf("source_name=virtmic").empty()) {
      run("pactl load-module module-remap-source source_name=virtmic master=micfeed.monitor "
          ">/dev/null");
    }
    run("pactl set-default-sink speaker && pactl set-default-source virtmic");
    setShellHandle(nullptr);
    meeting::setCaptureEngine(nullptr);
    meeting::Listen(nullptr);
    setMainQueue(nullptr);
  }

  bool waitFor(const Event& e, std::chrono::seconds timeout, bool anyValue = false) {
    return page_->waitUntil(timeout, [&](const EventShell::Events& seen) {
      for (const auto& s : seen) {
        if (s.first == e.first && (anyValue || s.second == e.second)) return true;
      }
      return false;
    });
  }
  std::size_t seen() {
    std::lock_guard<std::mutex> lock(page_->mu);
    return page_->events.size();
  }
  // The final lines of a speaker from event number `from` on, joined.
  std::string finals(const std::string& speaker, std::size_t from = 0) {
    std::lock_guard<std::mutex> lock(page_->mu);
    std::string text;
    for (std::size_t i = from; i < page_->events.size(); ++i) {
      const auto& [name, value] = page_->events[i];
      if (name == "meeting-text" && value.rfind(speaker + "\t1\t", 0) == 0) {
        text += (text.empty() ? "" : " ") + value.substr(speaker.size() + 3);
      }
    }
    return text;
  }
  // Waits until the speaker has a final line from event number `from` on.
  bool waitForFinal(const std::string& speaker, std::size_t from, std::chrono::seconds timeout) {
    return page_->waitUntil(timeout, [&](const EventShell::Events& seen) {
      for (std::size_t i = from; i < seen.size(); ++i) {
        if (seen[i].first == "meeting-text" && seen[i].second.rfind(speaker + "\t1\t", 0) == 0) {
          return true;
        }
      }
      return false;
    });
  }

  ThreadQueue queue_;
  linux_backend::PulseCapture audio_;
  linux_backend::SphinxRecognizers recognizers_;
  meeting::GrantedPermissions permissions_;
  std::shared_ptr<EventShell> page_ = std::make_shared<EventShell>();
  App app_;
  Bindings bindings_;
};

TEST_F(Recording, DevicesThatComeAndGoNeverPutWordsUnderTheWrongSpeaker) {
  auto refs = itest::references();
  auto ref = [&](const char* id) {
    return refs[std::string("sense_and_sensibility_01_austen_64kb-") + id];
  };

  // The others talk for over 20 seconds while the microphone stays silent: the page is told,
  // and told again once the microphone carries sound.
  for (const char* id : {"0870", "0920", "0890"}) {
    ASSERT_EQ(run("paplay --device=speaker " + clip(id)), 0);
  }
  EXPECT_TRUE(waitFor({"meeting-health", "me:silent"}, 10s));
  ASSERT_EQ(run("paplay --device=micfeed " + clip("0880")), 0);
  EXPECT_TRUE(waitFor({"meeting-health", "me:ok"}, 5s));
  EXPECT_TRUE(waitForFinal("me", 0, 10s));

  // Headphones plugged in become the default output: "them" follows them.
  std::string headphones = output("pactl load-module module-null-sink sink_name=headphones");
  ASSERT_FALSE(headphones.empty());
  ASSERT_EQ(run("pactl set-default-sink headphones"), 0);
  std::size_t mark = seen();
  ASSERT_EQ(run("paplay --device=headphones " + clip("0930")), 0);
  EXPECT_TRUE(waitForFinal("them", mark, 10s)) << "nothing heard from the new default output";
  std::string onHeadphones = finals("them", mark);

  // The headphones go away: "them" goes back to the speaker, never onto the microphone.
  ASSERT_EQ(run("pactl unload-module " + headphones), 0);
  ASSERT_EQ(run("pactl set-default-sink speaker"), 0);
  mark = seen();
  ASSERT_EQ(run("paplay --device=speaker " + clip("0930")), 0);
  EXPECT_TRUE(waitForFinal("them", mark, 10s)) << "nothing heard after the output went away";
  std::string afterRemoval = finals("them", mark);

  // The microphone goes away: the server would fall back on an output's monitor, which is not a
  // microphone, so the recording is paused and the interruption reported.
  std::string mic = moduleOf("source_name=virtmic");
  ASSERT_FALSE(mic.empty());
  ASSERT_EQ(run("pactl unload-module " + mic), 0);
  EXPECT_TRUE(waitFor({"meeting-interrupted", ""}, 10s));
  EXPECT_TRUE(waitFor({"meeting-paused", "1"}, 1s));

  std::string me = finals("me"), them = finals("them");
  std::string themRef =
      ref("0870") + " " + ref("0920") + " " + ref("0890") + " " + ref("0930") + " " + ref("0930");
  double meWer = itest::wordErrorRate(ref("0880"), me);
  double themWer = itest::wordErrorRate(themRef, them);
  std::printf("me: \"%s\" (WER %.2f)\nthem: \"%s\" (WER %.2f)\n", me.c_str(), meWer, them.c_str(),
              themWer);
  std::printf("them on the headphones: \"%s\"\nthem after they went: \"%s\"\n",
              onHeadphones.c_str(), afterRemoval.c_str());
  // Words of the other speaker under a name would show as a flood of insertions.
  EXPECT_LT(meWer, 0.7);
  EXPECT_LT(themWer, 0.7);
  EXPECT_LT(itest::wordErrorRate(ref("0930"), onHeadphones), 0.7);
  EXPECT_LT(itest::wordErrorRate(ref("0930"), afterRemoval), 0.7);
}

TEST_F(Recording, AStopRightAfterTheLastWordKeepsIt) {
  auto refs = itest::references();
  const std::string id = "sense_and_sensibility_01_austen_64kb-0880";
  int rate = 0;
  std::vector<float> samples = itest::readWav(itest::clipPath(id), rate);
  std::vector<float> speech = itest::trimSilence(samples, rate);
  std::string cut = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/cut.wav";
  ASSERT_TRUE(itest::writeWav(cut, speech, rate));
  // A recording under way: the recogniser has its model loaded and has heard a first phrase.
  ASSERT_EQ(run("paplay --device=micfeed " + clip("0930")), 0);
  ASSERT_TRUE(waitForFinal("me", 0, 20s));
  std::size_t mark = seen();
  // The last phrase ends where its sound ends, and the stop comes as soon as it is played.
  ASSERT_EQ(run("paplay --device=micfeed " + cut), 0);
  ASSERT_TRUE(bindings_.call("StopMeeting", Json::array(), Caller{}).ok());
  ASSERT_TRUE(waitFor({"meeting-finished", ""}, 30s, true));
  std::string me = finals("me", mark);
  std::printf("me: \"%s\"\n", me.c_str());
  std::vector<std::string> heard = itest::words(me);
  ASSERT_FALSE(heard.empty());
  std::vector<std::string> said = itest::words(refs[id]);
  // The last of the words said is in the last words heard.
  EXPECT_NE(
      std::find(heard.end() - std::min<std::ptrdiff_t>(2, heard.size()), heard.end(), said.back()),
      heard.end());
}

}  // namespace
}  // namespace pindral
