/*
 * Exercises the dictation bindings end to end through the same globals the page uses. The fixture
 * builds a DictationEngine over a manual queue, fake audio inputs, granted permissions and fake
 * recognizers. It installs that engine and an EventShell page with setDictationEngine and
 * setShellHandle, then registers all bindings, so tests drive sessions through StartDictation and
 * StopDictation calls. Recognizer results are injected through the fake request, the queue is
 * drained to deliver them, and the page's events are compared up to a dictation-end. A last test
 * calls Start and pindralDictationText directly with a blocking callback to check that a full
 * delivery queue makes reporters wait instead of dropping text.
 */
#include "core/dictation/dictation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/app/app.h"
#include "core/app/registry.h"
#include "core/base/manual_queue.h"
#include "core/dictation/engine.h"
#include "core/dictation/recognizers.h"
#include "platform/event_shell.h"
#include "platform/fake_audio_input.h"
#include "platform/fake_speech.h"

namespace pindral::dictation {
namespace {

using namespace std::chrono_literals;
using Events = EventShell::Events;

// Predicate for EventShell::waitUntil: true once any recorded event is named dictation-end,
// whatever its reason.
bool hasEnd(const Events& events) {
  for (const auto& e : events) {
    if (e.first == "dictation-end") return true;
  }
  return false;
}

class DictationBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only en-US gets a recognizer, with empty options; fr-FR has none, which the tests use to get
    // an unavailable session.
    platform_.set("en-US", {});
    // Both callbacks are null here, so the tests observe reports only as events on the page.
    engine_ = std::make_shared<DictationEngine>(
        DictationEngine::Env{&queue_, &inputs_, &permissions_, &recognizers_, nullptr, nullptr});
    // The engine and page are globals shared with the bindings, so TearDown must clear both or a
    // later test would reach this fixture's destroyed objects.
    setDictationEngine(engine_);
    setShellHandle(page_);
    registerAllBindings(bindings_, app_);
  }
  void TearDown() override {
    setDictationEngine(nullptr);
    setShellHandle(nullptr);
  }

  // Calls a binding as the main caller; the Result covers argument checking only, since how a
  // session ends arrives later as an event.
  Result<Json> call(const std::string& name, Json args) {
    return bindings_.call(name, std::move(args), Caller{"main"});
  }
  // Waits for the next "dictation-end" and returns every event since the last take.
  Events takeThroughEnd() {
    // Waits in real time with a 20 second bound; on timeout the test fails but the events
    // collected so far are still returned.
    EXPECT_TRUE(page_->waitUntil(20s, hasEnd)) << "no dictation-end arrived";
    std::lock_guard<std::mutex> lock(page_->mu);
    // Swaps the list out under the page's lock so the next take starts from an empty list.
    return std::exchange(page_->events, {});
  }

  ManualClock clock_;
  ManualQueue queue_{clock_};
  FakeAudioInputs inputs_;
  meeting::GrantedPermissions permissions_;
  FakeRecognizers platform_;
  // Built from platform_ and queue_, which must be declared above it because members are
  // initialised in declaration order.
  DictationRecognizers recognizers_{platform_, &queue_};
  std::shared_ptr<DictationEngine> engine_;
  std::shared_ptr<EventShell> page_ = std::make_shared<EventShell>();
  App app_;
  Bindings bindings_;
};

// Three results become three dictation events, each with the whole text so far, and the final one
// also ends the session with an empty reason.
TEST_F(DictationBindingsTest, ReportsReachThePageInOrderAsEvents) {
  ASSERT_TRUE(call("StartDictation", Json::array({"en-US"})).ok());
  // Drains the queue so permissions and the recognizer start run before the fake request is
  // fetched.
  queue_.runUntilIdle();
  auto request = platform_.last();
  ASSERT_NE(request, nullptr);
  request->partial("voice");
  request->partial("voice typing");
  request->final("voice typing works");
  queue_.runUntilIdle();
  EXPECT_EQ(takeThroughEnd(), Events({{"dictation", "voice"},
                                      {"dictation", "voice typing"},
                                      {"dictation", "voice typing works"},
                                      {"dictation-end", ""}}));
}

// After StopDictation the partial already delivered stays, while the late final result and the
// full no-speech limit produce no event for the stopped session.
TEST_F(DictationBindingsTest, StopEndsTheSessionWithoutAReport) {
  ASSERT_TRUE(call("StartDictation", Json::array({"en-US"})).ok());
  queue_.runUntilIdle();
  auto request = platform_.last();
  request->partial("half");
  queue_.runUntilIdle();
  ASSERT_TRUE(call("StopDictation", Json::array()).ok());
  queue_.runUntilIdle();
  EXPECT_TRUE(request->cancelled());
  EXPECT_EQ(inputs_.running(), 0);
  request->final("half a sentence");
  queue_.advance(kNoSpeechLimit);
  // A later session's end is the next thing the page sees.
  ASSERT_TRUE(call("StartDictation", Json::array({"fr-FR"})).ok());
  queue_.runUntilIdle();
  // The list has exactly one end, so the stopped session emitted none; fr-FR has no recognizer, so
  // the new session ends as unavailable.
  EXPECT_EQ(takeThroughEnd(), Events({{"dictation", "half"}, {"dictation-end", "unavailable"}}));
}

// Wrong argument types or counts fail the call itself and reach no recognizer; well-typed but
// unusable locales are accepted and end as unavailable without making any audio input.
TEST_F(DictationBindingsTest, MalformedCallsAreRefusedAndHostileLocalesAreUnavailable) {
  EXPECT_FALSE(call("StartDictation", Json::array({42})).ok());
  EXPECT_FALSE(call("StartDictation", Json::array()).ok());
  EXPECT_FALSE(call("StopDictation", Json::array({"x"})).ok());
  queue_.runUntilIdle();
  EXPECT_EQ(platform_.count(), 0u);

  // A string of 1 << 20 = 1048576 characters, one with a trailing newline and a path-like one.
  for (const std::string& locale :
       {std::string(1 << 20, 'a'), std::string("en-US\n"), std::string("../../etc/passwd")}) {
    ASSERT_TRUE(call("StartDictation", Json::array({locale})).ok());
    queue_.runUntilIdle();
    EXPECT_EQ(takeThroughEnd(), Events({{"dictation-end", "unavailable"}}));
  }
  EXPECT_EQ(platform_.count(), 0u);
  EXPECT_EQ(inputs_.made(), 0);
}

// With no engine installed, StartDictation still succeeds and the page sees an unavailable end;
// StopDictation then succeeds with nothing to stop.
TEST_F(DictationBindingsTest, WithoutAnEngineTheSessionIsUnavailable) {
  setDictationEngine(nullptr);
  ASSERT_TRUE(call("StartDictation", Json::array({"en-US"})).ok());
  EXPECT_EQ(takeThroughEnd(), Events({{"dictation-end", "unavailable"}}));
  ASSERT_TRUE(call("StopDictation", Json::array()).ok());
}

// Test-only wait for a state that another thread reaches; it gives up after 20 seconds.
template <typename Pred>
bool eventually(Pred pred) {
  // Uses steady_clock so the bound is real time, independent of any ManualClock; yield lets the
  // other thread make progress.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A page that stays busy with the first report until released. Its state is shared with the
// callback, which the package keeps after the test.
struct BusyPage {
  // Guards released and seen; the callback waits on cv with this mutex held.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::string> seen;

  std::size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return seen.size();
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

// The callback blocks on the first report, so the delivery queue fills; once it holds
// kDeliveryQueueCapacity reports the next reporter blocks, and after release every report arrives
// in the order sent.
TEST(DictationDelivery, AFullQueueMakesTheReporterWaitAndDropsNothing) {
  auto page = std::make_shared<BusyPage>();
  setDictationEngine(nullptr);
  Start(
      "en-US",
      [page](const std::string& text) {
        std::unique_lock<std::mutex> lock(page->mu);
        page->seen.push_back(text);
        // The wait releases mu while blocked, so count() can still read seen from the test thread.
        page->cv.wait(lock, [&page] { return page->released; });
      },
      [](const std::string&) {});
  // Whatever happens below, the page ends up released and the reporter joined.
  std::thread reporter;
  // Declared after reporter so it is destroyed first: an ASSERT that returns early still releases
  // the page, without which the reporter would stay blocked and destroying a joinable std::thread
  // would terminate.
  struct Cleanup {
    std::shared_ptr<BusyPage> page;
    std::thread& reporter;
    ~Cleanup() {
      page->release();
      if (reporter.joinable()) reporter.join();
    }
  } cleanup{page, reporter};

  // One report for the busy page, a full queue, and one more that must wait: with capacity 256
  // that is 258.
  const int total = 1 + static_cast<int>(kDeliveryQueueCapacity) + 1;
  // The first report keeps the page busy; the rest come from another reporter.
  pindralDictationText("0");
  ASSERT_TRUE(eventually([&] { return page->count() == 1; }));
  // Counts calls that have returned, starting at 1 for the report already sent from this thread.
  std::atomic<int> sent{1};
  reporter = std::thread([&sent, total] {
    for (int i = 1; i < total; ++i) {
      pindralDictationText(std::to_string(i).c_str());
      ++sent;
    }
  });
  // One delivery is with the busy page, 256 wait in the queue, and the last report waits too.
  ASSERT_TRUE(eventually([] { return queueState().waitingReporters == 1; }));
  EXPECT_EQ(queueState().queued, kDeliveryQueueCapacity);
  // The last call has not returned, so sent stops one short: 257 of 258.
  EXPECT_EQ(sent.load(), total - 1);
  page->release();
  reporter.join();
  // After release the page drains the queue and the blocked report, so all 258 texts arrive.
  ASSERT_TRUE(eventually([&] { return page->count() == static_cast<std::size_t>(total); }));
  for (int i = 0; i < total; ++i) {
    EXPECT_EQ(page->seen[static_cast<std::size_t>(i)], std::to_string(i));
  }
  EXPECT_EQ(queueState().queued, 0u);
  EXPECT_EQ(queueState().waitingReporters, 0);
}

}  // namespace
}  // namespace pindral::dictation
