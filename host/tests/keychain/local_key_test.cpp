#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/app/app.h"
#include "tests/keychain/keychain_fixture.h"

namespace pindral {
namespace {

TEST(LocalKey, CacheAnswersLaterCallsWithoutTheKeychainOrMustExist) {
  FakeKeychainScope scope;
  App app;
  auto first = app.GetLocalEncryptionKey(false);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->size(), 44u);
  ASSERT_TRUE(scope.fake->key.has_value());
  EXPECT_EQ(*first,
            base64Encode(reinterpret_cast<const std::uint8_t*>(scope.fake->key->data.data()), 32));

  int calls = scope.fake->calls;
  scope.fake->forced = kKeychainLocked;  // the keychain would fail now
  auto again = app.GetLocalEncryptionKey(true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(scope.fake->calls, calls);
}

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
    setLocalKeyFns(LocalKeyFns{[&](LocalKey& key) {
                                 ++reads;
                                 if (reads == 2 && c.read2 == 0) key.fill(0x42);
                                 return reads == 1 ? c.read1 : c.read2;
                               },
                               [&](LocalKey& key) {
                                 ++adds;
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
      if (c.add == kKeychainDuplicateItem) expected.fill(0x42);
      EXPECT_EQ(*got, base64Encode(expected.data(), expected.size()));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(LocalKey, ConcurrentFirstCallsCreateOneKey) {
  FakeKeychainScope scope;
  App app;
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  for (auto& k : keys) threads.emplace_back([&] { k = app.GetLocalEncryptionKey(false).value(); });
  for (auto& t : threads) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
}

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

TEST(KeychainSessions, WithoutABackendNothingIsStored) {
  auto old = setKeychain(nullptr);
  KeychainSessions s;
  EXPECT_EQ(s.set("a", "t").error().message(),
            "Pindral session could not be kept (Keychain status -25291)");
  setKeychain(old);
}

}  // namespace
}  // namespace pindral
