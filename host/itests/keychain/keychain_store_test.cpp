// The keychain functions, the session store and the local encryption key against a real
// gnome-keyring in a private D-Bus session (scripts/itest/keychain.sh sets it up).
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/app/app.h"
#include "core/config/deployment.h"
#include "core/keychain/local_key.h"
#include "core/keychain/session_store.h"
#include "linux/keychain/secret_keychain.h"

namespace pindral {
namespace {

constexpr const char* kAccount = "0b6f2a52-8a7e-4c1b-9d3e-2f4a5b6c7d8e";

std::string sessionService() { return builtInDeployment().appIdentifier + ".desktop.session"; }
std::string keyService() { return builtInDeployment().appIdentifier + ".desktop.local-encryption"; }

// What the Secret Service holds for one (service, account) pair, read past our own code.
struct Stored {
  std::string label;
  std::string data;
};
std::vector<Stored> itemsOf(const std::string& service, const std::string& account) {
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  GError* error = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  EXPECT_EQ(error, nullptr);
  GList* found = secret_service_search_sync(
      svc, nullptr, attrs,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  EXPECT_EQ(error, nullptr);
  std::vector<Stored> out;
  for (GList* l = found; l != nullptr; l = l->next) {
    SecretItem* item = SECRET_ITEM(l->data);
    Stored s;
    gchar* label = secret_item_get_label(item);
    s.label = label;
    g_free(label);
    if (SecretValue* v = secret_item_get_secret(item)) {
      gsize n = 0;
      const gchar* bytes = secret_value_get(v, &n);
      s.data.assign(bytes, n);
      secret_value_unref(v);
    }
    out.push_back(s);
  }
  g_list_free_full(found, g_object_unref);
  g_object_unref(svc);
  g_hash_table_unref(attrs);
  return out;
}

const SecretSchema kPlantSchema = {
    "org.example.Planted",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}}};

// Plants an item as another program would (its own schema name and label).
void plant(const std::string& service, const std::string& account, const std::string& data) {
  SecretValue* value =
      secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream");
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_binary_sync(
      &kPlantSchema, SECRET_COLLECTION_DEFAULT, "planted by the test", value, nullptr, &error,
      "service", service.c_str(), "account", account.c_str(), nullptr));
  secret_value_unref(value);
}
void clearItems(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  secret_password_clear_sync(&kPlantSchema, nullptr, &error, "service", service.c_str(), "account",
                             account.c_str(), nullptr);
  ASSERT_EQ(error, nullptr);
  ASSERT_TRUE(itemsOf(service, account).empty());
}

class KeychainStore : public ::testing::Test {
 protected:
  void SetUp() override {
    linux_backend::installSecretKeychain();
    clearItems(sessionService(), kAccount);
    clearItems(keyService(), "aes-gcm-v1");
    resetLocalKeyCacheForTests();
  }
  void TearDown() override {
    setLocalKeyFns(defaultLocalKeyFns());
    resetLocalKeyCacheForTests();
  }
  KeychainSessions sessions;
  App app;
};

TEST_F(KeychainStore, SessionGetOfMissingAccountCarriesNotFound) {
  auto got = sessions.get(kAccount);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Pindral session unavailable (Keychain status -25300)");
}

TEST_F(KeychainStore, SetTwiceKeepsOneItemWithSecondTokenAndFirstLabel) {
  ASSERT_TRUE(sessions.set(kAccount, "first-token").ok());
  ASSERT_TRUE(sessions.set(kAccount, "second-token").ok());
  auto items = itemsOf(sessionService(), kAccount);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "Pindral sign-in");
  EXPECT_EQ(items[0].data, "second-token");
  auto got = sessions.get(kAccount);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "second-token");
}

TEST_F(KeychainStore, UpdateLeavesALabelSetByAnotherProgram) {
  plant(sessionService(), kAccount, "old");
  ASSERT_TRUE(sessions.set(kAccount, "new").ok());
  auto items = itemsOf(sessionService(), kAccount);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "planted by the test");
  EXPECT_EQ(items[0].data, "new");
}

TEST_F(KeychainStore, RemoveDeletesAndRemovingAMissingItemSucceeds) {
  EXPECT_TRUE(sessions.remove(kAccount).ok());
  ASSERT_TRUE(sessions.set(kAccount, "token").ok());
  EXPECT_TRUE(sessions.remove(kAccount).ok());
  EXPECT_TRUE(itemsOf(sessionService(), kAccount).empty());
  EXPECT_TRUE(sessions.remove(kAccount).ok());
}

TEST_F(KeychainStore, TokenLengthBoundaryAtTheReadCapacity) {
  std::string t255(255, 'a');
  ASSERT_TRUE(sessions.set(kAccount, t255).ok());
  auto got = sessions.get(kAccount);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, t255);

  std::string t256(256, 'b');
  ASSERT_TRUE(sessions.set(kAccount, t256).ok());
  EXPECT_EQ(itemsOf(sessionService(), kAccount).at(0).data, t256);  // written in full
  got = sessions.get(kAccount);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Pindral session unavailable (Keychain status -26275)");
}

TEST_F(KeychainStore, FirstKeyIsCreatedOnceAndReusedByLaterCallsAndProcesses) {
  auto first = app.GetLocalEncryptionKey(false);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->size(), 44u);
  auto items = itemsOf(keyService(), "aes-gcm-v1");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "Pindral local document encryption");
  ASSERT_EQ(items[0].data.size(), 32u);
  EXPECT_EQ(*first, base64Encode(reinterpret_cast<const std::uint8_t*>(items[0].data.data()), 32));

  auto again = app.GetLocalEncryptionKey(true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);

  // A fresh process (empty cache) reads the same key from the keychain.
  resetLocalKeyCacheForTests();
  auto fresh = app.GetLocalEncryptionKey(true);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh, *first);
  EXPECT_EQ(itemsOf(keyService(), "aes-gcm-v1").size(), 1u);
}

TEST_F(KeychainStore, MustExistWithoutKeyFailsAndCreatesNothing) {
  auto got = app.GetLocalEncryptionKey(true);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "local encryption key unavailable (Keychain status -25300)");
  EXPECT_TRUE(itemsOf(keyService(), "aes-gcm-v1").empty());
}

TEST_F(KeychainStore, ShortKeyItemIsReportedAndNeverReplaced) {
  plant(keyService(), "aes-gcm-v1", std::string(16, '\x07'));
  for (bool mustExist : {false, true}) {
    auto got = app.GetLocalEncryptionKey(mustExist);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "local encryption key unavailable (Keychain status -26275)");
  }
  auto items = itemsOf(keyService(), "aes-gcm-v1");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].data, std::string(16, '\x07'));
}

TEST_F(KeychainStore, KeyBytesAreKeptExactlyIncludingZeros) {
  std::uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 37);  // key[0] is 0
  ASSERT_EQ(pindral_key_add(key), 0);
  EXPECT_EQ(pindral_key_add(key), -25299);
  std::uint8_t back[32] = {};
  ASSERT_EQ(pindral_key_read(back), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 32),
            std::string(reinterpret_cast<char*>(key), 32));
}

TEST_F(KeychainStore, KeyCreatedByAnotherProcessInBetweenWins) {
  std::string theirs(32, '\x5a');
  LocalKeyFns real = defaultLocalKeyFns();
  // The other process adds its key after our read found nothing and before our add.
  setLocalKeyFns(LocalKeyFns{real.read, [&](LocalKey& key) {
                               plant(keyService(), "aes-gcm-v1", theirs);
                               return real.add(key);
                             }});
  auto got = app.GetLocalEncryptionKey(false);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, base64Encode(reinterpret_cast<const std::uint8_t*>(theirs.data()), 32));
  EXPECT_EQ(itemsOf(keyService(), "aes-gcm-v1").size(), 1u);
}

// Not a fixture test: the child process must not have connected to the service before.
TEST(KeychainNoService, NoSecretServiceReachableHasItsOwnStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process whose session bus does not exist.
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pindral-bus", 1);
        char out[256];
        std::int32_t s = pindral_session_read(kAccount, out, 256);
        std::exit(s == -25291 ? 0 : -s % 256);
      },
      ::testing::ExitedWithCode(0), "");
}

// Locks the default collection, as a desktop does at login without the password.
void lockDefaultCollection() {
  GError* error = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  ASSERT_NE(svc, nullptr);
  SecretCollection* login = secret_collection_for_alias_sync(
      svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(login, nullptr);
  GList* objects = g_list_append(nullptr, login);
  secret_service_lock_sync(svc, objects, nullptr, nullptr, &error);
  ASSERT_EQ(error, nullptr);
  g_list_free(objects);
  g_object_unref(login);
  g_object_unref(svc);
}

// Answers the desktop's real unlock prompt (gcr-prompter, started by gnome-keyring on the private
// bus and shown on the script's virtual display) the way a user would: waits for its window,
// focuses it, then gives it `keys` (an xdotool command). Runs on a thread of its own while the
// call under test blocks.
constexpr const char* kTypePassword = "type --delay 10 \"$PINDRAL_TEST_KEYRING_PASSWORD\"";
std::thread answerPrompt(std::vector<std::string> keys) {
  return std::thread([keys = std::move(keys)] {
    std::string cmd =
        "w=$(timeout 30 xdotool search --sync --onlyvisible --class \"^gcr-prompter$\" | head -1)"
        " && xdotool windowactivate --sync \"$w\"";
    for (const auto& k : keys) cmd += " && xdotool " + k;
    cmd = "bash -c '" + cmd + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "no unlock prompt appeared";
  });
}

// Runs in the script's second pass, first, with a virtual display for the prompt. A locked keyring
// asks for its password instead of failing; a dismissed prompt gives the locked status.
TEST_F(KeychainStore, LockedCollectionUnlocksThroughThePrompt) {
  if (std::getenv("DISPLAY") == nullptr ||
      std::getenv("PINDRAL_TEST_KEYRING_PASSWORD") == nullptr) {
    GTEST_SKIP() << "no display or keyring password: the unlock prompt cannot be shown here";
  }
  lockDefaultCollection();
  std::thread user = answerPrompt({kTypePassword, "key Return"});
  auto key = app.GetLocalEncryptionKey(false);
  user.join();
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(itemsOf(keyService(), "aes-gcm-v1").size(), 1u)
      << "the key went into the unlocked keyring";

  lockDefaultCollection();
  user = answerPrompt({"key Escape"});
  Status kept = app.KeepPindralSession(
      kAccount,
      std::string(kAccount) + ".1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f." + std::string(43, 'A'));
  user.join();
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error().message(), "Pindral session could not be kept (Keychain status -25308)");

  // The next call asks again; answered, it leaves the keyring unlocked for the test after this.
  user = answerPrompt({kTypePassword, "key Return"});
  Status forgotten = app.ForgetPindralSession(kAccount);
  user.join();
  EXPECT_TRUE(forgotten.ok()) << forgotten.error().message();
}

// Runs in the script's second pass: the collection stays locked afterwards.
TEST_F(KeychainStore, LockedCollectionIsReportedAsLockedNotMissing) {
  ASSERT_TRUE(sessions.set(kAccount, "token").ok());
  GError* error = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  ASSERT_NE(svc, nullptr);
  SecretCollection* login = secret_collection_for_alias_sync(
      svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(login, nullptr);
  GList* objects = g_list_append(nullptr, login);
  ASSERT_EQ(secret_service_lock_sync(svc, objects, nullptr, nullptr, &error), 1);
  g_list_free(objects);

  auto got = sessions.get(kAccount);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Pindral session unavailable (Keychain status -25308)");
  char out[256];
  EXPECT_EQ(pindral_session_read("11111111-2222-3333-4444-555555555555", out, 256), -25308);
  EXPECT_EQ(pindral_session_write(kAccount, "other"), -25308);
  EXPECT_EQ(pindral_session_delete(kAccount), -25308);
  std::uint8_t key[32] = {};
  EXPECT_EQ(pindral_key_read(key), -25308);
  EXPECT_EQ(pindral_key_add(key), -25308);
  g_object_unref(login);
  g_object_unref(svc);
}

}  // namespace
}  // namespace pindral
