// A whole recording through the real bindings: PulseAudio's virtual microphone and speaker fed
// with the LibriVox clips, PocketSphinx transcribing both, the events reaching a page, and the
// transcript file on disk. Runs inside scripts/itest/meeting.sh.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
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

class PageShell final : public EventShell {
 public:
  // Satisfied as soon as any recorded event carries that name, whatever its value; since the whole
  // list is scanned, an event recorded before the call also counts.
  bool waitFor(const std::string& event, std::chrono::seconds timeout) {
    return waitUntil(timeout, [&](const Events& seen) {
      for (const auto& e : seen) {
        if (e.first == event) return true;
      }
      return false;
    });
  }
};

// Only the variable's presence is checked; its value is never read.
bool underPulse() { return std::getenv("PULSE_SERVER") != nullptr; }

TEST(MeetingRecording, RecordsBothStreamsThroughTheBindings) {
  if (!underPulse()) GTEST_SKIP() << "needs scripts/itest/meeting.sh";
  // The queue is installed as the main queue before the engine, shell and app are built.
  ThreadQueue queue;
  setMainQueue(&queue);
  linux_backend::PulseCapture audio;
  linux_backend::SphinxRecognizers recognizers;
  meeting::GrantedPermissions permissions;
  meeting::setCaptureEngine(std::make_shared<meeting::CaptureEngine>(
      meeting::CaptureEngine::Env{&queue, nullptr, &audio, &permissions, &recognizers}));
  auto page = std::make_shared<PageShell>();
  setShellHandle(page);
  App app;
  app.watchMeetings();
  Bindings bindings;
  registerAllBindings(bindings, app);

  // The binding answers the recording's folder as a JSON string; it is checked against the
  // meeting-finished value and used to find the transcript.
  Result<Json> dir = bindings.call("StartMeeting", Json::array({"en-US"}), Caller{});
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  std::string folder = dir->get<std::string>();
  ASSERT_TRUE(page->waitFor("meeting-started", 20s));

  const std::string mine[] = {"sense_and_sensibility_01_austen_64kb-0870",
                              "sense_and_sensibility_01_austen_64kb-0880",
                              "sense_and_sensibility_01_austen_64kb-0890"};
  const std::string theirs[] = {"sense_and_sensibility_01_austen_64kb-0920",
                                "sense_and_sensibility_01_austen_64kb-0930"};
  // The other side plays on the speaker device while this thread feeds the microphone, so the two
  // streams overlap in time.
  std::thread them([&] {
    for (const std::string& clip : theirs) {
      std::system(("paplay --device=speaker " + itest::clipPath(clip)).c_str());
      std::this_thread::sleep_for(700ms);
    }
  });
  for (const std::string& clip : mine) {
    ASSERT_EQ(std::system(("paplay --device=micfeed " + itest::clipPath(clip)).c_str()), 0);
    std::this_thread::sleep_for(700ms);  // a pause between sentences, as a speaker makes
  }
  them.join();
  // Gives capture one more second past the end of both players before the meeting is stopped.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(bindings.call("StopMeeting", Json::array(), Caller{}).ok());
  ASSERT_TRUE(page->waitFor("meeting-finished", 30s));

  std::vector<std::pair<std::string, std::string>> events;
  {
    std::lock_guard<std::mutex> lock(page->mu);
    events = page->events;
  }
  // At least the start, one text event and the finish.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), std::make_pair(std::string("meeting-started"), std::string("all")));
  EXPECT_EQ(events.back(), std::make_pair(std::string("meeting-finished"), folder));
  std::string meFinal, themFinal;
  std::vector<std::string> finals;
  int mePartials = 0, themPartials = 0;
  for (const auto& [name, value] : events) {
    if (name != "meeting-text") continue;
    // A value such as "me\t1\thello" gives a = 2 and b = 4, so speaker "me", flag "1", text
    // "hello"; with no tab at all, a + 1 wraps to 0 and b stays npos.
    std::size_t a = value.find('\t'), b = value.find('\t', a + 1);
    ASSERT_NE(b, std::string::npos) << value;
    std::string speaker = value.substr(0, a), flag = value.substr(a + 1, b - a - 1),
                text = value.substr(b + 1);
    ASSERT_TRUE(speaker == "me" || speaker == "them") << value;
    ASSERT_FALSE(text.empty());
    // Flag "0" is a partial result and is only counted; any other flag must be "1", a final, which
    // joins that speaker's text and the ordered list compared with the transcript.
    if (flag == "0") {
      (speaker == "me" ? mePartials : themPartials)++;
    } else {
      ASSERT_EQ(flag, "1");
      (speaker == "me" ? meFinal : themFinal) += text + " ";
      finals.push_back(speaker + ": " + text);
    }
  }
  EXPECT_GT(mePartials, 0);
  EXPECT_GT(themPartials, 0);
  auto refs = itest::references();
  // References are joined in the order the clips were played, matching the order finals arrive.
  std::string meRef = refs[mine[0]] + " " + refs[mine[1]] + " " + refs[mine[2]];
  double meWer = itest::wordErrorRate(meRef, meFinal);
  std::string themRef = refs[theirs[0]] + " " + refs[theirs[1]];
  double themWer = itest::wordErrorRate(themRef, themFinal);
  double meWords = static_cast<double>(itest::words(meRef).size());
  double themWords = static_cast<double>(itest::words(themRef).size());
  // Weighted by reference length: WERs of 0.3 over 60 words and 0.5 over 40 words give (18 + 20) /
  // 100 = 0.38.
  double overall = (meWer * meWords + themWer * themWords) / (meWords + themWords);
  std::printf("me: \"%s\" (WER %.2f)\nthem: \"%s\" (WER %.2f)\noverall WER %.2f\n", meFinal.c_str(),
              meWer, themFinal.c_str(), themWer, overall);
  // PocketSphinx gets about a third of these words wrong; far worse means broken audio.
  EXPECT_LT(meWer, 0.7);
  EXPECT_LT(themWer, 0.7);
  EXPECT_LT(overall, 0.55);

  // The transcript holds exactly the final lines, in order, stamped.
  std::ifstream in(folder + "/transcript.txt");
  std::string line;
  std::vector<std::string> kept;
  std::regex form(R"(\[\d\d:\d\d:\d\d\] (me|them): .+)");
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, form)) << line;
    // Drops the 11 characters of "[hh:mm:ss] ", leaving "speaker: text" in the same form as
    // finals.
    kept.push_back(line.substr(11));
  }
  // Same lines in the same order, so the interleaving of both speakers must match the events too.
  EXPECT_EQ(kept, finals);

  ASSERT_TRUE(bindings.call("DiscardMeeting", Json::array(), Caller{}).ok());
  std::ifstream gone(folder + "/transcript.txt");
  // After DiscardMeeting the transcript can no longer be opened.
  EXPECT_FALSE(gone.good());
  // Global handles are cleared so nothing later reaches this test's objects.
  setShellHandle(nullptr);
  meeting::setCaptureEngine(nullptr);
  meeting::Listen(nullptr);
}

}  // namespace
}  // namespace pindral
