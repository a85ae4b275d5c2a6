#include "core/meeting/source.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/base/manual_queue.h"
#include "platform/fake_speech.h"
#include "tests/meeting/event_recorder.h"

namespace pindral::meeting {
namespace {

using namespace std::chrono_literals;

Event line(const std::string& speaker, bool final, const std::string& text) {
  return {"text", speaker + (final ? "\t1\t" : "\t0\t") + text};
}

class SourceTest : public ::testing::Test {
 protected:
  std::shared_ptr<PDSource> make(std::vector<std::string> locales, std::string name = "me") {
    return PDSource::create(SourceEnv{&clock_, &queue_, &recognizers_, paused_}, name,
                            std::move(locales));
  }
  // One buffer at the current virtual time; its first sample tells buffers apart.
  void feed(PDSource& s, float value = 0.5f, AudioFormat format = {48000, 1}) {
    std::vector<float> samples(4096 * static_cast<std::size_t>(format.channels), value);
    s.write(AudioBuffer{format, samples.data(), 4096});
  }
  void advance(Duration d) { queue_.advance(d); }

  ManualClock clock_;
  ManualQueue queue_{clock_};
  FakeRecognizers recognizers_;
  std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);
  EventRecorder events_;
};

TEST_F(SourceTest, WithoutLocalesNothingIsTranscribed) {
  recognizers_.set("en-US", {});
  auto s = make({});
  for (int i = 0; i < 5; ++i) {
    feed(*s);
    advance(1s);
  }
  EXPECT_EQ(recognizers_.made(), 0);
  EXPECT_EQ(s->soundAt(), clock_.now() - 1s);
  bool settled = false;
  s->closeThen([&] { settled = true; });
  EXPECT_TRUE(settled);
  EXPECT_TRUE(events_.take().empty());
}

TEST_F(SourceTest, OneOnDeviceLocaleAmongSevenStartsAtOnceInTheFirstLocale) {
  recognizers_.set("en-US", {true, true});
  recognizers_.set("de-DE", {true, false});
  auto s = make({"de-DE", "en-US", "ko-KR", "ja-JP", "es-ES", "fr-FR", "!!not a locale"});
  feed(*s);
  ASSERT_EQ(recognizers_.count(), 1u);
  auto r = recognizers_.last();
  EXPECT_EQ(r->locale, "de-DE");  // available, so the given language is kept
  EXPECT_FALSE(r->options.requiresOnDeviceRecognition);
  EXPECT_TRUE(r->options.reportPartialResults);
  EXPECT_EQ(r->buffers(), 1);
  EXPECT_EQ(s->locale(), "de-DE");
  EXPECT_TRUE(s->locales().empty());
}

TEST_F(SourceTest, NoQualifyingCandidateUsesTheFirstLocaleAndReportsUnavailableOnce) {
  auto s = make({"xx-YY", "en-US"});  // nothing is available
  feed(*s);
  EXPECT_EQ(s->locale(), "xx-YY");
  advance(1999ms);
  feed(*s);
  EXPECT_EQ(recognizers_.made(), 3);  // two in the pass, one for the fixed locale
  advance(1ms);
  feed(*s);                           // retried at exactly 2 seconds
  EXPECT_EQ(recognizers_.made(), 3);  // the recognizer is kept, asked again
  EXPECT_EQ(events_.take(), std::vector<Event>({{"error", "speech-unavailable"}}));
  EXPECT_EQ(recognizers_.count(), 0u);
}

TEST_F(SourceTest, PartialAndFinalLinesThenANewRequestHalfASecondLater) {
  recognizers_.set("en-US", {});
  auto s = make({"en-US"});
  feed(*s);
  auto r1 = recognizers_.last();
  ASSERT_TRUE(r1);
  EXPECT_TRUE(r1->options.requiresOnDeviceRecognition);
  r1->partial("hello");
  r1->partial("");  // an empty text never replaces the line
  r1->partial("hello there");
  advance(3s);
  r1->final("hello there friend");
  EXPECT_EQ(events_.take(),
            std::vector<Event>({line("me", false, "hello"), line("me", false, "hello there"),
                                line("me", true, "hello there friend")}));
  r1->final("late result of an ended request");
  advance(499ms);
  feed(*s);
  EXPECT_EQ(recognizers_.count(), 1u);
  advance(1ms);
  feed(*s);
  ASSERT_EQ(recognizers_.count(), 2u);
  EXPECT_EQ(recognizers_.last()->buffers(), 2);  // the buffer that came while waiting, then this
  EXPECT_TRUE(events_.take().empty());
}

TEST_F(SourceTest, RenewsAfterThirtySecondsAndTheRetiredLineComesFirst) {
  recognizers_.set("en-US", {});
  auto s = make({"en-US"});
  feed(*s);
  auto r1 = recognizers_.last();
  r1->partial("first half");
  advance(30s);
  feed(*s);  // exactly 30 seconds: not yet
  EXPECT_EQ(recognizers_.count(), 1u);
  advance(1ms);
  feed(*s);
  ASSERT_EQ(recognizers_.count(), 2u);
  auto r2 = recognizers_.last();
  EXPECT_TRUE(r1->ended());
  EXPECT_EQ(r2->buffers(), 1);
  r2->partial("second");  // held back while the first request is retired
  r1->partial("first half done");
  r1->final("first half done right");
  r2->partial("second half");
  EXPECT_EQ(events_.take(), std::vector<Event>({line("me", false, "first half"),
                                                line("me", true, "first half done right"),
                                                line("me", false, "second half")}));
  // The next renewal: the retired request never finalises, so its words come out 2 seconds
  // later, not earlier.
  advance(30001ms);
  feed(*s);
  ASSERT_EQ(recognizers_.count(), 3u);
  advance(1999ms);
  EXPECT_TRUE(events_.take().empty());
  advance(1ms);
  EXPECT_EQ(events_.take(), std::vector<Event>({line("me", true, "second half")}));
  r2->final("too late");
  EXPECT_TRUE(events_.take().empty());
}

TEST_F(SourceTest, SixtyFiveSecondsOfSpeechGiveThreeFinalLines) {
  recognizers_.set("en-US", {});
  auto s = make({"en-US"});
  for (int i = 0; i <= 650; ++i) {
    feed(*s);
    recognizers_.last()->partial("words " + std::to_string(recognizers_.count()));
    advance(100ms);
  }
  s->pause();
  int finals = 0;
  for (const Event& e : events_.take()) finals += e.second.rfind("me\t1\t", 0) == 0;
  EXPECT_EQ(finals, 3);
  EXPECT_EQ(recognizers_.count(), 3u);
}

TEST_F(SourceTest, OnDeviceFailureAtOnceRetriesWithoutTheRequirementAndNoEvent) {
  recognizers_.set("en-US", {});
  auto s = make({"en-US"});
  feed(*s);
  advance(1999ms);
  recognizers_.last()->fail();
  advance(1999ms);
  feed(*s);
  EXPECT_EQ(recognizers_.count(), 1u);
  advance(1ms);
  feed(*s);
  ASSERT_EQ(recognizers_.count(), 2u);
  EXPECT_FALSE(recognizers_.last()->options.requiresOnDeviceRecognition);
  EXPECT_TRUE(events_.take().empty());
  // Without the requirement, failing at once means recognition is unavailable.
  recognizers_.last()->fail();
  EXPECT_EQ(events_.take(), std::vector<Event>({{"error", "speech-unavailable"}}));
}

TEST_F(SourceTest, FailureAfterTwoSecondsOrAfterTextIsAnOrdinaryEnd) {
  recognizers_.set("en-US", {true, false});
  auto s = make({"en-US"});
  feed(*s);
  advance(2s);
  recognizers_.last()->fail();  // 2 seconds in: not "at once"
  advance(500ms);
  feed(*s);
  ASSERT_EQ(recognizers_.count(), 2u);
  recognizers_.last()->partial("some");
  recognizers_.last()->fail();  // with text: its words are kept
  EXPECT_EQ(events_.take(),
            std::vector<Event>({line("me", false, "some"), line("me", true, "some")}));
}

TEST_F(SourceTest, PauseTurnsThePartialFinalAndDropsAudioUntilResumed) {
  recognizers_.set("en-US", {});
  auto s = make({"en-US"});
  feed(*s);
  auto r1 = recognizers_.last();
  r1->partial("mid sentence");
  paused_->store(true);
  s->pause();
  EXPECT_EQ(events_.take(), std::vector<Event>({line("me", false, "mid sentence"),
                                                line("me", true, "mid sentence")}));
  EXPECT_TRUE(r1->ended());
  advance(10s);
  feed(*s);
  EXPECT_EQ(recognizers_.count(), 1u);
  EXPECT_EQ(r1->buffers(), 1);
  paused_->store(false);
  feed(*s);
  EXPECT_EQ(recognizers_.count(), 2u);
}

TEST_F(SourceTest, CloseThenEmitsTheLastLineBeforeTheBlockAndNothingAfter) {
  recognizers_.set("en-US", {});
  auto s = make({"en-US"});
  feed(*s);
  auto r = recognizers_.last();
  r->partial("last words");
  bool settled = false;
  s->closeThen([&] {
    settled = true;
    emitMeetingEvent("settled");
  });
  EXPECT_TRUE(r->ended());
  EXPECT_FALSE(settled);
  feed(*s);  // stopping: dropped
  EXPECT_EQ(r->buffers(), 1);
  r->final("last words said");
  EXPECT_TRUE(settled);
  r->partial("after");
  feed(*s);
  advance(2s);
  EXPECT_EQ(events_.take(), std::vector<Event>({line("me", false, "last words"),
                                                line("me", true, "last words said"),
                                                {"settled", ""}}));
}

TEST_F(SourceTest, CloseThenSettlesTwoSecondsLaterWithThePartialAsFinal) {
  recognizers_.set("en-US", {});
  auto s = make({"en-US"}, "them");
  feed(*s);
  recognizers_.last()->partial("never finalised");
  int settled = 0;
  s->closeThen([&] { ++settled; });
  advance(1999ms);
  EXPECT_EQ(settled, 0);
  advance(1ms);
  EXPECT_EQ(settled, 1);
  s->close();
  EXPECT_EQ(settled, 1);
  EXPECT_EQ(events_.take(), std::vector<Event>({line("them", false, "never finalised"),
                                                line("them", true, "never finalised")}));
}

// --- Keeping every sample -------------------------------------------------------------------

class ContinuityTest : public SourceTest {
 protected:
  // Feeds one buffer whose samples all hold the next number, and remembers it as captured
  // unless the recording is paused.
  void capture(PDSource& s, std::size_t frames = 4096) {
    float value = static_cast<float>(++counter_);
    std::vector<float> samples(frames, value);
    s.write(AudioBuffer{{48000, 1}, samples.data(), frames});
    if (!paused_->load()) captured_.insert(captured_.end(), samples.begin(), samples.end());
  }
  // Everything the requests that were not abandoned were given, in the order they started.
  std::vector<float> given() const {
    std::vector<float> all;
    for (const auto& r : recognizers_.requests()) {
      if (r->cancelled()) continue;
      std::vector<float> part = r->takenIn();
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  }
  int counter_ = 0;
  std::vector<float> captured_;
};

TEST_F(ContinuityTest, TheRequestsTogetherGetExactlyTheCapturedStream) {
  recognizers_.set("en-US", {});
  auto s = make({"en-US"});
  capture(*s);
  capture(*s);
  capture(*s);
  auto r1 = recognizers_.last();
  // The recognizer heard the utterance end inside the second buffer, with the rest still queued.
  r1->partial("one");
  r1->finalHeard("one two", 4096 + 1000);
  advance(100ms);
  capture(*s);  // waiting for the next request
  advance(400ms);
  capture(*s, 1024);  // a short buffer starts it
  ASSERT_EQ(recognizers_.count(), 2u);
  capture(*s);
  auto r2 = recognizers_.last();
  r2->finalHeard("three", 3 * 4096);  // took in everything it had

  // A retry after a failure at once: 2 seconds of waiting keep their audio too.
  advance(500ms);
  capture(*s);
  auto r3 = recognizers_.last();
  r3->fail();
  for (int i = 0; i < 4; ++i) {
    advance(500ms);
    capture(*s);
  }
  ASSERT_EQ(recognizers_.count(), 4u);

  // A renewal, then a pause (its audio is not captured), then more speech.
  advance(30001ms);
  capture(*s);
  ASSERT_EQ(recognizers_.count(), 5u);
  recognizers_.requests()[3]->final("before the renewal");
  paused_->store(true);
  s->pause();
  capture(*s);
  paused_->store(false);
  capture(*s);
  capture(*s);
  EXPECT_EQ(given(), captured_);

  std::vector<Event> events = events_.take();
  EXPECT_EQ(events.front(), line("me", false, "one"));
  EXPECT_EQ(events[1], line("me", true, "one two"));
}

TEST_F(ContinuityTest, ARetiredRequestThatStoppedEarlyHandsItsRestToTheNextInOrder) {
  recognizers_.set("en-US", {});
  auto s = make({"en-US"});
  capture(*s);
  capture(*s);
  advance(30001ms);
  capture(*s);
  capture(*s);
  ASSERT_EQ(recognizers_.count(), 2u);
  auto r2 = recognizers_.last();
  r2->partial("decoded twice");
  // The retired request ended after one of its two buffers: the current request starts over
  // with the second buffer first.
  recognizers_.requests()[0]->finalHeard("first", 4096);
  EXPECT_TRUE(r2->cancelled());
  ASSERT_EQ(recognizers_.count(), 3u);
  capture(*s);
  EXPECT_EQ(given(), captured_);
  EXPECT_EQ(events_.take(), std::vector<Event>({line("me", true, "first")}));
}

TEST_F(ContinuityTest, StoppingDecodesTheRestAndTheAudioWaitingForARequest) {
  recognizers_.set("en-US", {});
  // The rest of a request that ended by itself just before the stop.
  auto s = make({"en-US"});
  capture(*s);
  capture(*s);
  auto r1 = recognizers_.last();
  bool settled = false;
  s->closeThen([&] { settled = true; });
  r1->finalHeard("first phrase", 4096);
  ASSERT_EQ(recognizers_.count(), 2u);
  auto rest = recognizers_.last();
  EXPECT_TRUE(rest->ended());
  EXPECT_FALSE(settled);
  rest->final("second phrase");
  EXPECT_TRUE(settled);
  EXPECT_EQ(given(), captured_);

  // Audio that arrived after a final line, before the next request began.
  auto t = make({"en-US"}, "them");
  std::size_t before = recognizers_.count();
  capture(*t);
  recognizers_.last()->final("hello");
  advance(200ms);
  capture(*t);
  bool done = false;
  t->closeThen([&] { done = true; });
  ASSERT_EQ(recognizers_.count(), before + 2);
  EXPECT_EQ(recognizers_.last()->buffers(), 1);
  EXPECT_TRUE(recognizers_.last()->ended());
  recognizers_.last()->final("again");
  EXPECT_TRUE(done);
  EXPECT_EQ(events_.take(),
            std::vector<Event>({line("me", true, "first phrase"), line("me", true, "second phrase"),
                                line("them", true, "hello"), line("them", true, "again")}));
}

// --- Language detection ---------------------------------------------------------------------

class DetectionTest : public SourceTest {
 protected:
  void SetUp() override {
    for (const char* l : {"de-DE", "en-US", "fr-FR"}) recognizers_.set(l, {});
  }
  static std::vector<RecognitionSegment> segments(double confidence, double duration) {
    return {{"w", 0, duration, confidence}};
  }
};

TEST_F(DetectionTest, ThePassPicksTheBestScoreAndReplaysHeldAudio) {
  auto s = make({"de-DE", "en-US", "fr-FR"});
  feed(*s);
  ASSERT_EQ(recognizers_.count(), 3u);
  auto de = recognizers_.lastFor("de-DE"), en = recognizers_.lastFor("en-US"),
       fr = recognizers_.lastFor("fr-FR");
  for (auto& r : {de, en, fr}) EXPECT_TRUE(r->options.requiresOnDeviceRecognition);
  advance(1s);
  de->partial("hallo");  // first words heard
  en->partial("hello");
  advance(5s);
  feed(*s);  // exactly 5 seconds after: still feeding the candidates
  EXPECT_FALSE(en->ended());
  EXPECT_EQ(en->buffers(), 2);
  advance(1ms);
  feed(*s);  // now the candidates are stopped
  EXPECT_TRUE(de->ended() && en->ended() && fr->ended());
  feed(*s, 0.25f);
  feed(*s, 0.75f);  // held while deciding
  EXPECT_EQ(en->buffers(), 3);
  de->final("hallo welt", segments(0.5, 1.0));   // 0.5
  en->final("hello world", segments(0.9, 1.0));  // 0.9
  EXPECT_EQ(recognizers_.count(), 3u);           // fr has not finished yet
  fr->final("", {});
  ASSERT_EQ(recognizers_.count(), 4u);
  auto chosen = recognizers_.last();
  EXPECT_EQ(chosen->locale, "en-US");
  EXPECT_EQ(chosen->firstSamples(), std::vector<float>({0.25f, 0.75f}));
  EXPECT_EQ(s->locale(), "en-US");
  EXPECT_EQ(events_.take(),
            std::vector<Event>({{"language", "me\ten-US"}, line("me", true, "hello world")}));
}

TEST_F(DetectionTest, EqualScoresGoToTheEarlierCandidateAndShortSegmentsCountAsATenth) {
  auto s = make({"de-DE", "en-US"});
  feed(*s);
  auto de = recognizers_.lastFor("de-DE"), en = recognizers_.lastFor("en-US");
  advance(3s);
  de->final("ja", {{"ja", 0, 0.01, 1.0}});                       // 0.1
  en->final("yes", {{"y", 0, 0.05, 0.5}, {"es", 0, 0.1, 0.5}});  // 0.05 + 0.05
  EXPECT_EQ(events_.take(),
            std::vector<Event>({{"language", "me\tde-DE"}, line("me", true, "ja")}));
}

TEST_F(DetectionTest, AFinalCandidateBeatsOneThatNeverFinished) {
  auto s = make({"de-DE", "en-US"});
  feed(*s);
  auto de = recognizers_.lastFor("de-DE"), en = recognizers_.lastFor("en-US");
  advance(3s);
  de->partial("hallo hallo hallo");
  en->final("hello", segments(0.2, 0.5));
  EXPECT_TRUE(de->ended());
  advance(2001ms);
  feed(*s);  // past the decision's deadline
  EXPECT_TRUE(de->cancelled());
  EXPECT_EQ(events_.take(),
            std::vector<Event>({{"language", "me\ten-US"}, line("me", true, "hello")}));
}

TEST_F(DetectionTest, ACandidateFailingWithinTwoSecondsIsDropped) {
  auto s = make({"de-DE", "en-US", "fr-FR"});
  feed(*s);
  auto de = recognizers_.lastFor("de-DE");
  advance(1999ms);
  de->fail();  // dropped; two remain, the pass goes on
  EXPECT_EQ(s->locales(), std::vector<std::string>({"en-US", "fr-FR"}));
  feed(*s);
  EXPECT_EQ(recognizers_.count(), 3u);
  recognizers_.lastFor("en-US")->fail();  // one remains: the pass is abandoned
  EXPECT_TRUE(recognizers_.lastFor("fr-FR")->cancelled());
  EXPECT_EQ(s->locales(), std::vector<std::string>({"fr-FR"}));
  advance(499ms);
  feed(*s);
  EXPECT_EQ(recognizers_.count(), 3u);
  advance(1ms);
  feed(*s);  // a new pass over one locale fixes it without detection
  ASSERT_EQ(recognizers_.count(), 4u);
  EXPECT_EQ(recognizers_.last()->locale, "fr-FR");
  EXPECT_TRUE(events_.take().empty());
}

TEST_F(DetectionTest, SilenceEndingAfterTwoSecondsStartsTheSamePassAgain) {
  auto s = make({"de-DE", "en-US"});
  feed(*s);
  advance(2s);
  recognizers_.lastFor("de-DE")->final("");
  EXPECT_TRUE(recognizers_.lastFor("en-US")->cancelled());
  advance(500ms);
  feed(*s);
  EXPECT_EQ(recognizers_.count(), 4u);
  EXPECT_EQ(s->locales(), std::vector<std::string>({"de-DE", "en-US"}));
}

// The day recognisers for more languages are installed: with every default locale available on
// the device, the pass runs over all of them and settles on whichever language was spoken.
TEST_F(SourceTest, TheDetectionPassSettlesOnTheSpokenLanguageAmongTheDefaults) {
  const std::vector<std::string> locales = {"de-DE", "en-US", "ko-KR", "ja-JP", "es-ES", "fr-FR"};
  for (const std::string& l : locales) recognizers_.set(l, {});
  for (std::string spoken : {"ko-KR", "ja-JP", "es-ES", "fr-FR", "en-US", "de-DE"}) {
    SCOPED_TRACE(spoken);
    std::size_t before = recognizers_.count();
    auto s = make(locales);
    feed(*s);
    auto all = recognizers_.requests();
    ASSERT_EQ(all.size(), before + locales.size());
    advance(1s);
    for (std::size_t i = before; i < all.size(); ++i) {
      bool match = all[i]->locale == spoken;
      all[i]->partial(match ? "the words" : "other words");
      all[i]->final(match ? "the words said" : "other words", {{"w", 0, 1.0, match ? 0.9 : 0.3}});
    }
    EXPECT_EQ(s->locale(), spoken);
    ASSERT_EQ(recognizers_.count(), before + locales.size() + 1);
    EXPECT_EQ(recognizers_.last()->locale, spoken);
    std::vector<Event> events = events_.take();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], Event("language", "me\t" + spoken));
    EXPECT_EQ(events.back(), line("me", true, "the words said"));
    s->close();
  }
}

TEST_F(DetectionTest, PausingDecidesARunningPass) {
  auto s = make({"de-DE", "en-US"});
  feed(*s);
  recognizers_.lastFor("en-US")->partial("hello");
  paused_->store(true);
  s->pause();
  EXPECT_EQ(events_.take(),
            std::vector<Event>({{"language", "me\ten-US"}, line("me", true, "hello")}));
  EXPECT_EQ(recognizers_.count(), 2u);  // no request while paused
}

}  // namespace
}  // namespace pindral::meeting
