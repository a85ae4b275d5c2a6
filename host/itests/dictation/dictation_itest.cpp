// Dictation through the real bindings against a private PulseAudio with a virtual microphone and
// PocketSphinx: LibriVox speech played into the microphone comes back as "dictation" events, a
// session ends with its reason, a stop closes the microphone without a report, and a meeting
// recording at the same time keeps its audio apart. Runs inside scripts/itest/dictation.sh.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "core/app/app.h"
#include "core/app/registry.h"
#include "core/dictation/engine.h"
#include "core/dictation/recognizers.h"
#include "core/meeting/capture.h"
#include "core/meeting/meeting.h"
#include "core/shell/shell.h"
#include "itests/meeting/clips.h"
#include "itests/meeting/thread_queue.h"
#include "linux/dictation/pulse_input.h"
#include "linux/meeting/pulse_capture.h"
#include "linux/meeting/sphinx_recognizer.h"
#include "platform/event_shell.h"

namespace pindral {
namespace {

using namespace std::chrono_literals;
using Events = EventShell::Events;

const std::string kClip0880 = "sense_and_sensibility_01_austen_64kb-0880";
const std::string kClip0890 = "sense_and_sensibility_01_austen_64kb-0890";
const std::string kClip0920 = "sense_and_sensibility_01_austen_64kb-0920";
const std::string kClip0930 = "sense_and_sensibility_01_austen_64kb-0930";


std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  return out;
}

// How many dictation streams record from the sound server right now.
int dictationStreams() {
  std::string list = run("pactl list source-outputs 2>/dev/null");
  int n = 0;
  for (std::size_t p = list.find("\"Pindral dictation\""); p != std::string::npos;
       p = list.find("\"Pindral dictation\"", p + 1)) {
    ++n;
  }
  return n;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void play(const std::string& device, const std::string& clip) {
  ASSERT_EQ(std::system(("paplay --device=" + device + " " + itest::clipPath(clip)).c_str()), 0);
}

class DictationIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "needs scripts/itest/dictation.sh";
    setMainQueue(&queue_);
    dictation::setDictationEngine(
        std::make_shared<dictation::DictationEngine>(dictation::DictationEngine::Env{
            &queue_, &inputs_, &permissions_, &recognizers_, nullptr, nullptr}));
    setShellHandle(page_);
    registerAllBindings(bindings_, app_);
  }
  void TearDown() override {
    dictation::setDictationEngine(nullptr);
    meeting::setCaptureEngine(nullptr);
    meeting::Listen(nullptr);
    setShellHandle(nullptr);
  }

  void call(const std::string& name, Json args) {
    Result<Json> r = bindings_.call(name, std::move(args), Caller{"main"});
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().message();
  }
  bool waitForEvent(const std::string& name) {
    return page_->waitUntil(30s, [&name](const Events& events) {
      for (const auto& e : events) {
        if (e.first == name) return true;
      }
      return false;
    });
  }
  std::size_t seen() {
    std::lock_guard<std::mutex> lock(page_->mu);
    return page_->events.size();
  }
  // Waits for the first "dictation-end" after event number `from`; returns the events after
  // `from` up to and including it.
  Events sessionFrom(std::size_t from, std::chrono::seconds limit = 30s) {
    auto endAfter = [from](const Events& events) {
      for (std::size_t i = from; i < events.size(); ++i) {
        if (events[i].first == "dictation-end") return true;
      }
      return false;
    };
    EXPECT_TRUE(page_->waitUntil(limit, endAfter)) << "the session did not end";
    std::lock_guard<std::mutex> lock(page_->mu);
    Events out;
    for (std::size_t i = from; i < page_->events.size(); ++i) {
      if (page_->events[i].first.rfind("dictation", 0) != 0) continue;
      out.push_back(page_->events[i]);
      if (page_->events[i].first == "dictation-end") break;
    }
    return out;
  }
  // Starts a session and waits until its microphone stream records.
  void startListening() {
    call("StartDictation", Json::array({"en-US"}));
    ASSERT_TRUE(eventually([] { return dictationStreams() == 1; })) << "no dictation stream";
  }

  // Joins the sessions that the page chains while the user speaks, as the voice typing session
  // does: each session that ends with the empty reason commits its text and a new one starts at
  // once, until one ends otherwise. Returns the committed text; `reasons` gets every end.
  std::string chainedText(std::size_t from, std::vector<std::string>& reasons) {
    std::string committed;
    for (int guard = 0; guard < 20; ++guard) {
      Events session = sessionFrom(from);
      if (session.empty()) break;
      from = seen();
      std::string text;
      for (const auto& [name, value] : session) {
        if (name == "dictation") text = value;
      }
      reasons.push_back(session.back().second);
      if (!text.empty()) committed += (committed.empty() ? "" : " ") + text;
      if (session.back().second != "") break;
      call("StartDictation", Json::array({"en-US"}));
    }
    return committed;
  }

  ThreadQueue queue_;
  linux_backend::PulseAudioInputs inputs_;
  linux_backend::SphinxRecognizers sphinx_;
  // The app's own no-speech limit: its timer runs from the session's start, and a shorter one left
  // a sanitizer build on a loaded machine too little time to hear the first words of a clip.
  dictation::DictationRecognizers recognizers_{sphinx_, &queue_, dictation::kNoSpeechLimit};
  meeting::GrantedPermissions permissions_;
  std::shared_ptr<EventShell> page_ = std::make_shared<EventShell>();
  App app_;
  Bindings bindings_;
};

TEST_F(DictationIntegration, SpokenWordsArriveAsWholeTextAndSessionsEndWithTheirReasons) {
  std::size_t from = seen();
  startListening();
  std::thread speaker([] { play("micfeed", kClip0890); });
  std::vector<std::string> reasons;
  std::string text = chainedText(from, reasons);
  speaker.join();

  // Each "dictation" of a session holds that session's whole text so far.
  Events all;
  {
    std::lock_guard<std::mutex> lock(page_->mu);
    all = page_->events;
  }
  int partials = 0;
  for (const auto& [name, value] : all) {
    if (name == "dictation") ++partials;
  }
  std::string reference = itest::references()[kClip0890];
  double wer = itest::wordErrorRate(reference, text);
  std::printf("dictated: \"%s\" (WER %.2f, %d text events, ends:", text.c_str(), wer, partials);
  for (const auto& r : reasons) std::printf(" \"%s\"", r.c_str());
  std::printf(")\n");
  EXPECT_GT(partials, 1);
  EXPECT_LT(wer, 0.7);
  // The speech ended sessions with the empty reason; the silence after it ended the last one.
  ASSERT_GE(reasons.size(), 2u);
  EXPECT_EQ(reasons.front(), "");
  EXPECT_EQ(reasons.back(), "silence");
  EXPECT_TRUE(eventually([] { return dictationStreams() == 0; }));
}

TEST_F(DictationIntegration, StopClosesTheMicrophoneAtOnceWithoutAReport) {
  std::size_t from = seen();
  startListening();
  std::thread speaker([] { play("micfeed", kClip0880); });
  ASSERT_TRUE(page_->waitUntil(20s, [from](const Events& e) { return e.size() > from; }));
  call("StopDictation", Json::array());
  EXPECT_TRUE(eventually([] { return dictationStreams() == 0; }));
  speaker.join();
  // The next report the page receives is a later session's.
  call("StartDictation", Json::array({"fr-FR"}));
  Events after = sessionFrom(from);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), std::make_pair(std::string("dictation-end"), std::string("unavailable")));
  for (std::size_t i = 0; i + 1 < after.size(); ++i) EXPECT_EQ(after[i].first, "dictation");
}

TEST_F(DictationIntegration, NoMicrophoneAndAMicrophoneThatGoesAway) {
  // Only a sink's monitor left as the default source: that is not the user's voice.
  run("pactl set-default-source speaker.monitor");
  std::size_t from = seen();
  call("StartDictation", Json::array({"en-US"}));
  EXPECT_EQ(sessionFrom(from), Events({{"dictation-end", "no-microphone"}}));
  EXPECT_EQ(dictationStreams(), 0);
  run("pactl set-default-source virtmic");

  // The microphone disappears mid-sentence: the stream is not moved onto another source, the
  // audio ends and the session ends with the words heard so far.
  from = seen();
  startListening();
  std::thread speaker([] { play("micfeed", kClip0890); });
  ASSERT_TRUE(page_->waitUntil(20s, [from](const Events& e) { return e.size() > from; }));
  std::string module = run("pactl list short modules | awk '/module-remap-source/ {print $1}'");
  ASSERT_FALSE(module.empty());
  run("pactl unload-module " + module);
  // The server ends a pinned stream together with its source; a stream it may move would still
  // be recording from whatever source it picked next.
  EXPECT_EQ(dictationStreams(), 0) << "the stream was moved onto another source";
  Events session = sessionFrom(from, 10s);
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(session.back(), std::make_pair(std::string("dictation-end"), std::string("")));
  EXPECT_EQ(dictationStreams(), 0);
  speaker.join();
  run("pactl load-module module-remap-source source_name=virtmic master=micfeed.monitor");
  run("pactl set-default-source virtmic");
}

TEST_F(DictationIntegration, ARecordingAtTheSameTimeKeepsItsAudioApart) {
  // The meeting recorder with its own capture device and recognizers over the same models.
  linux_backend::PulseCapture meetingAudio;
  linux_backend::SphinxRecognizers meetingSphinx;
  meeting::setCaptureEngine(std::make_shared<meeting::CaptureEngine>(
      meeting::CaptureEngine::Env{&queue_, nullptr, &meetingAudio, &permissions_, &meetingSphinx}));
  app_.watchMeetings();
  call("StartMeeting", Json::array({"en-US"}));
  ASSERT_TRUE(waitForEvent("meeting-started"));

  // The other participants speak: the meeting hears them, dictation hears nothing.
  std::size_t from = seen();
  startListening();
  play("speaker", kClip0920);
  Events silent = sessionFrom(from);
  ASSERT_FALSE(silent.empty());
  EXPECT_EQ(silent, Events({{"dictation-end", "silence"}}));

  // The user speaks: both hear it, each from its own stream.
  from = seen();
  startListening();
  std::thread me([] { play("micfeed", kClip0880); });
  std::vector<std::string> reasons;
  std::string dictated = chainedText(from, reasons);
  me.join();

  // Dictation stops; the recording's microphone goes on.
  play("micfeed", kClip0930);
  std::this_thread::sleep_for(1s);  // the recording's last words settle before the stop
  call("StopMeeting", Json::array());
  ASSERT_TRUE(waitForEvent("meeting-finished"));

  std::string meText, themText;
  {
    std::lock_guard<std::mutex> lock(page_->mu);
    for (const auto& [name, value] : page_->events) {
      if (name != "meeting-text") continue;
      std::size_t a = value.find('\t'), b = value.find('\t', a + 1);
      if (value.compare(a + 1, b - a - 1, "1") != 0) continue;
      (value.compare(0, a, "me") == 0 ? meText : themText) += value.substr(b + 1) + " ";
    }
  }
  auto refs = itest::references();
  double dictatedWer = itest::wordErrorRate(refs[kClip0880], dictated);
  double meWer = itest::wordErrorRate(refs[kClip0880] + " " + refs[kClip0930], meText);
  double themWer = itest::wordErrorRate(refs[kClip0920], themText);
  std::printf("dictated: \"%s\" (WER %.2f)\nme: \"%s\" (WER %.2f)\nthem: \"%s\" (WER %.2f)\n",
              dictated.c_str(), dictatedWer, meText.c_str(), meWer, themText.c_str(), themWer);
  EXPECT_LT(dictatedWer, 0.7);
  EXPECT_LT(meWer, 0.7);
  EXPECT_LT(themWer, 0.7);
}

}  // namespace
}  // namespace pindral
