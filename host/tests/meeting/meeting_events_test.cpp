/*
 * Tests the meeting event path from emitMeetingEvent and the C entry pindralMeetingEvent to the
 * listener set with Listen. It checks per-thread order, byte-exact values, dropping with no
 * listener or a full queue of kEventQueueCapacity, and the copies cstrings makes. EventRecorder's
 * marker lets each test wait until everything sent was delivered.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/meeting/meeting.h"
#include "tests/meeting/event_recorder.h"

namespace pindral::meeting {
namespace {

TEST(MeetingEventPath, DeliversInOrderFromSeveralThreadsAndKeepsBytes) {
  EventRecorder recorder;
  std::thread a([] {
    for (int i = 0; i < 200; ++i) emitMeetingEvent("text", "me\t1\tA" + std::to_string(i));
  });
  std::thread b([] {
    for (int i = 0; i < 200; ++i) pindralMeetingEvent("text", ("B" + std::to_string(i)).c_str());
  });
  a.join();
  b.join();
  pindralMeetingEvent("paused", nullptr);  // a missing value travels as ""
  pindralMeetingEvent("bytes", "\xff\xfe\t\n");
  std::vector<Event> events = recorder.take();
  // 402 is 200 from each thread plus the two single events.
  ASSERT_EQ(events.size(), 402u);
  int nextA = 0, nextB = 0;
  // The threads interleave, but each thread's own events must stay in order.
  for (std::size_t i = 0; i < 400; ++i) {
    if (events[i].second.rfind("me\t1\tA", 0) == 0) {
      EXPECT_EQ(events[i].second, "me\t1\tA" + std::to_string(nextA++));
    } else {
      EXPECT_EQ(events[i].second, "B" + std::to_string(nextB++));
    }
  }
  EXPECT_EQ(events[400], Event("paused", ""));
  EXPECT_EQ(events[401], Event("bytes", "\xff\xfe\t\n"));
}

TEST(MeetingEventPath, DropsEventsWithoutListener) {
  // Events sent with no listener are lost, not kept for the next listener.
  Listen(nullptr);
  emitMeetingEvent("text", "lost");
  EventRecorder recorder;
  emitMeetingEvent("text", "kept");
  EXPECT_EQ(recorder.take(), std::vector<Event>({{"text", "kept"}}));
}

TEST(MeetingEventPath, FullQueueDropsWhatDoesNotFitAndNeverBlocksTheSender) {
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false, release = false;
  std::vector<std::string> seen;
  Listen([&](const std::string& kind, const std::string& value) {
    std::unique_lock<std::mutex> lock(mu);
    if (kind == "block") {
      blocked = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return;
    }
    seen.push_back(value);
    cv.notify_all();
  });
  emitMeetingEvent("block");
  {
    std::unique_lock<std::mutex> lock(mu);
    // Waiting here guarantees the delivery thread is stuck in the listener before the flood.
    cv.wait(lock, [&] { return blocked; });
  }
  // The delivery thread is stuck in the listener: the queue takes 1024, the rest is dropped
  // and the sender returns every time.
  for (int i = 0; i < 1100; ++i) emitMeetingEvent("text", std::to_string(i));
  emitMeetingEvent("text", "dropped-too");
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  {
    std::unique_lock<std::mutex> lock(mu);
    // Waits for the 1024 queued events before sending more.
    cv.wait(lock, [&] { return seen.size() >= kEventQueueCapacity; });
  }
  // Now there is room again.
  emitMeetingEvent("text", "after");
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return !seen.empty() && seen.back() == "after"; });
    // Capacity plus "after": the 76 overflow events and dropped-too never arrive.
    ASSERT_EQ(seen.size(), kEventQueueCapacity + 1);
    for (std::size_t i = 0; i < kEventQueueCapacity; ++i) {
      ASSERT_EQ(seen[i], std::to_string(i));
    }
    EXPECT_EQ(seen.back(), "after");
  }
  Listen(nullptr);
}

TEST(MeetingEventPath, CStringsAreZeroTerminatedCopies) {
  std::string a = "en-US";
  CStrings c = cstrings({a, "", "x\ty"});
  ASSERT_EQ(c.pointers.size(), 3u);
  // cstrings copied the text, so changing a afterwards leaves pointers[0] as it was.
  a[0] = 'X';
  EXPECT_STREQ(c.pointers[0], "en-US");
  EXPECT_STREQ(c.pointers[1], "");
  EXPECT_STREQ(c.pointers[2], "x\ty");
  c.release();
}

}  // namespace
}  // namespace pindral::meeting
