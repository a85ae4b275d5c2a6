/*
 * Checks App::GetLocalEncryptionKey and KeychainSessions against the FakeKeychain that
 * FakeKeychainScope installs for each test. After the first success the key is served from a
 * cache, and a failure caches nothing. A locked store is unlocked through a single prompt, shared
 * by concurrent callers, and that prompt is never shown from the main queue. A table test replaces
 * the local-key read and add functions to trace each status through read, add and reread.
 */
#include "core/keychain/local_key.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/app/app.h"
#include "core/base/manual_queue.h"
#include "tests/keychain/keychain_fixture.h"

namespace pindral {
namespace {

// A 44-character result is base64 of the 32 key bytes: 32 bytes make 11 groups of 3 (the last one
// short), and 11 × 4 = 44.
TEST(LocalKey, CacheAnswersLaterCallsWithoutTheKeychainOrMustExist) {
  FakeKeychainScope scope;
  App app;
  auto first = app.GetLocalEncryptionKey(false);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->size(), 44u);
  ASSERT_TRUE(scope.fake->key.has_value());
  EXPECT_EQ(*first,
            base64Encode(reinterpret_cast<const std::uint8_t*>(scope.fake->key->data.data()), 32));

  // The call count is taken as a baseline, so the check below proves the cached answer did not
  // touch the keychain, even with mustExist set.
  int calls = scope.fake->calls;
  scope.fake->forced = kKeychainLocked;  // the keychain would fail now
  auto again = app.GetLocalEncryptionKey(true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(scope.fake->calls, calls);
}

// The message carries the forced status, and no key is stored. Once forced is cleared the next
// call succeeds, so the failure itself was not remembered.
TEST(LocalKey, FailedCallLeavesCacheEmptySoTheNextCallRetries) {
  FakeKeychainScope scope;
  App app;
  scope.fake->forced = kKeychainLocked;
  auto failed = app.GetLocalEncryptionKey(false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "local encryption key unavailable (Keychain status -25308)");
  EXPECT_FALSE(scope.fake->key.has_value());
  scope.fake->forced.reset();
  EXPECT_TRUE(app.GetLocalEncryptionKey(false).ok());
}

// A locked store is unlocked through the prompt before the key lock is taken: while the "user"
// answers, another key call can take the lock.
TEST(LocalKey, ALockedStoreIsUnlockedWithoutTheKeyLockHeld) {
  FakeKeychainScope scope;
  App app;
  scope.fake->forced = kKeychainLocked;
  bool lockWasFree = false;
  // Runs while the prompt is up. resetLocalKeyCacheForTests runs on another thread and is given 10
  // s. If the key lock were held across the prompt, that call could not finish and lockWasFree
  // would stay false.
  scope.fake->onUnlock = [&] {
    auto other = std::async(std::launch::async, [] { resetLocalKeyCacheForTests(); });
    lockWasFree = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // forced is cleared under the fake's own lock, so the change is ordered against the key call's
    // reads of forced.
    auto held = scope.fake->lock();
    scope.fake->forced.reset();  // the user typed the password
    return KeychainStatus{0};
  };
  auto key = app.GetLocalEncryptionKey(false);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_TRUE(lockWasFree);
  EXPECT_EQ(scope.fake->unlocks, 1);
  // A later call is answered from the cache and asks nothing.
  EXPECT_TRUE(app.GetLocalEncryptionKey(true).ok());
  EXPECT_EQ(scope.fake->unlocks, 1);
}

// onUnlock answers with the locked status again. The call fails with that status after exactly one
// prompt, without asking a second time.
TEST(LocalKey, ADismissedPromptEndsInTheLockedStatus) {
  FakeKeychainScope scope;
  App app;
  scope.fake->forced = kKeychainLocked;
  scope.fake->onUnlock = [] { return kKeychainLocked; };
  auto key = app.GetLocalEncryptionKey(false);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), "local encryption key unavailable (Keychain status -25308)");
  EXPECT_EQ(scope.fake->unlocks, 1);
}

// The key call runs as a task on the installed main queue. It fails at once with no unlock
// attempt, and the queue is uninstalled before it goes out of scope.
TEST(LocalKey, OnTheMainQueueNoPromptIsShown) {
  FakeKeychainScope scope;
  App app;
  ManualClock clock;
  ManualQueue queue(clock);
  setMainQueue(&queue);
  scope.fake->forced = kKeychainLocked;
  bool failed = false;
  queue.post([&] { failed = !app.GetLocalEncryptionKey(false).ok(); });
  queue.runUntilIdle();
  setMainQueue(nullptr);
  EXPECT_TRUE(failed);
  EXPECT_EQ(scope.fake->unlocks, 0);
}

// The first caller is held inside onUnlock until answer is set. The second caller, a session save,
// must wait for that prompt rather than open one of its own, so unlocks ends at 1.
TEST(LocalKey, ConcurrentCallersShareOnePrompt) {
  FakeKeychainScope scope;
  App app;
  scope.fake->forced = kKeychainLocked;
  std::promise<void> asked;
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  scope.fake->onUnlock = [&] {
    asked.set_value();
    answered.wait();
    auto held = scope.fake->lock();
    scope.fake->forced.reset();
    return KeychainStatus{0};
  };
  auto first = std::async(std::launch::async, [&] { return app.GetLocalEncryptionKey(false); });
  // Waiting for asked guarantees that the prompt is already under way before the second caller
  // starts.
  asked.get_future().wait();
  auto second = std::async(std::launch::async, [&] {
    return app.KeepPindralSession(
        "0b6f2a52-8a7e-4c1b-9d3e-2f4a5b6c7d8e",
        "0b6f2a52-8a7e-4c1b-9d3e-2f4a5b6c7d8e.1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f."
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  });
  // The second caller waits for the prompt under way instead of asking again.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Releasing the prompt clears forced, which should let both callers finish.
  answer.set_value();
  EXPECT_TRUE(first.get().ok());
  Status kept = second.get();
  EXPECT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(scope.fake->unlocks, 1);
}

// Each row gives the status of the first read, of the add and of the reread, with the read and add
// counts it expects. For example, in "duplicate, reread wins" the read gives not-found, the add
// gives duplicate, and the reread succeeds with 0x42 bytes, making 2 reads and 1 add. A decode
// failure on the first read is not treated as missing, so nothing is added.
TEST(LocalKey, StatusThatCountsTable) {
  struct Case {
    const char* name;
    bool mustExist;
    KeychainStatus read1, add, read2;
    std::string want;  // empty: success
    int reads, adds;
  };
  const Case cases[] = {
      {"missing, must exist", true, kKeychainItemNotFound, 0, 0,
       "local encryption key unavailable (Keychain status -25300)", 1, 0},
      {"missing, created", false, kKeychainItemNotFound, 0, 0, "", 1, 1},
      {"duplicate, reread wins", false, kKeychainItemNotFound, kKeychainDuplicateItem, 0, "", 2, 1},
      {"duplicate, reread fails", false, kKeychainItemNotFound, kKeychainDuplicateItem,
       kKeychainDecode, "local encryption key unavailable (Keychain status -26275)", 2, 1},
      {"add fails", false, kKeychainItemNotFound, kKeychainLocked, 0,
       "local encryption key unavailable (Keychain status -25308)", 1, 1},
      {"wrong length is not replaced", false, kKeychainDecode, 0, 0,
       "local encryption key unavailable (Keychain status -26275)", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKeychainScope scope;
    int reads = 0, adds = 0;
    LocalKey added{};
    // Only a successful second read fills the key with 0x42, so a result taken from the reread can
    // be told apart from the key offered to add.
    setLocalKeyFns(LocalKeyFns{[&](LocalKey& key) {
                                 ++reads;
                                 if (reads == 2 && c.read2 == 0) key.fill(0x42);
                                 return reads == 1 ? c.read1 : c.read2;
                               },
                               [&](LocalKey& key) {
                                 ++adds;
                                 // The key offered to add is kept so that success rows can compare
                                 // the result with its base64.
                                 added = key;
                                 return c.add;
                               }});
    App app;
    auto got = app.GetLocalEncryptionKey(c.mustExist);
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(adds, c.adds);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      LocalKey expected = added;
      // After a duplicate the winning key is the reread one (0x42 bytes). Otherwise it is the key
      // that was added.
      if (c.add == kKeychainDuplicateItem) expected.fill(0x42);
      EXPECT_EQ(*got, base64Encode(expected.data(), expected.size()));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

// Eight first callers race. Every thread must end with the same key, and value() on a failed
// result ends the test.
TEST(LocalKey, ConcurrentFirstCallsCreateOneKey) {
  FakeKeychainScope scope;
  App app;
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  for (auto& k : keys) threads.emplace_back([&] { k = app.GetLocalEncryptionKey(false).value(); });
  for (auto& t : threads) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
}

// A missing entry reports the not-found status without any forcing. The forced status then shows
// up in the set and remove messages.
TEST(KeychainSessions, ErrorsCarryTheStatus) {
  FakeKeychainScope scope;
  KeychainSessions s;
  auto missing = s.get("a");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Pindral session unavailable (Keychain status -25300)");
  scope.fake->forced = kKeychainLocked;
  EXPECT_EQ(s.set("a", "t").error().message(),
            "Pindral session could not be kept (Keychain status -25308)");
  EXPECT_EQ(s.remove("a").error().message(),
            "Pindral session could not be removed (Keychain status -25308)");
}

// No FakeKeychainScope here. The previous keychain is saved and put back by hand.
TEST(KeychainSessions, WithoutABackendNothingIsStored) {
  auto old = setKeychain(nullptr);
  KeychainSessions s;
  EXPECT_EQ(s.set("a", "t").error().message(),
            "Pindral session could not be kept (Keychain status -25291)");
  setKeychain(old);
}

}  // namespace
}  // namespace pindral
