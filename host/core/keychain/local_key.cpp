#include "core/keychain/local_key.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <mutex>
#include <optional>
#include <vector>

#include "core/app/app.h"
#include "core/app/registry.h"
#include "platform/keychain.h"

namespace pindral {
namespace {

// The key lock is held for the whole of each GetLocalEncryptionKey call, which makes the
// read-create-reread sequence atomic within the process.
std::mutex g_keyMu;
std::optional<LocalKey> g_keyCache;  // guarded by g_keyMu; filled once, never cleared

std::mutex g_fnsMu;
LocalKeyFns& fnsSlot() {
  static LocalKeyFns fns = defaultLocalKeyFns();
  return fns;
}
LocalKeyFns currentFns() {
  std::lock_guard<std::mutex> lock(g_fnsMu);
  return fnsSlot();
}

Error keyError(KeychainStatus status) {
  return Error("local encryption key unavailable (Keychain status " + std::to_string(status) + ")");
}

// Wipes the working copy of the key on every path out of the call.
struct Wipe {
  LocalKey& key;
  ~Wipe() { OPENSSL_cleanse(key.data(), key.size()); }
};

const BindingRegistration kReg([](Bindings& b, App& app) {
  b.add("GetLocalEncryptionKey",
        [&app](const Caller&, bool mustExist) { return app.GetLocalEncryptionKey(mustExist); });
});

}  // namespace

LocalKeyFns defaultLocalKeyFns() {
  return LocalKeyFns{
      [](LocalKey& key) { return keychain()->keyRead(key.data()); },
      [](LocalKey& key) { return keychain()->keyAdd(key.data()); },
  };
}

LocalKeyFns setLocalKeyFns(LocalKeyFns fns) {
  std::lock_guard<std::mutex> lock(g_fnsMu);
  LocalKeyFns old = std::move(fnsSlot());
  fnsSlot() = std::move(fns);
  return old;
}

void resetLocalKeyCacheForTests() {
  std::lock_guard<std::mutex> lock(g_keyMu);
  if (g_keyCache) OPENSSL_cleanse(g_keyCache->data(), g_keyCache->size());
  g_keyCache.reset();
}

Result<std::string> App::GetLocalEncryptionKey(bool mustExist) {
  bool cached;
  {
    std::lock_guard<std::mutex> lock(g_keyMu);
    cached = g_keyCache.has_value();
  }
  // A locked store is unlocked (the user answers the desktop's prompt) before the key lock is
  // taken, so no other call waits on the lock while the user decides.
  if (!cached) unlockKeychainIfLocked();

  std::lock_guard<std::mutex> lock(g_keyMu);
  if (g_keyCache) return base64Encode(g_keyCache->data(), g_keyCache->size());

  LocalKeyFns fns = currentFns();
  LocalKey key{};
  Wipe wipe{key};
  KeychainStatus status = fns.read(key);
  if (status == kKeychainItemNotFound && !mustExist) {
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
      unsigned long code = ERR_get_error();
      char text[256] = "the random source failed";
      if (code != 0) ERR_error_string_n(code, text, sizeof text);
      return Error(text);
    }
    status = fns.add(key);
    // Another process created the key between our read and our add: its key wins, read it.
    if (status == kKeychainDuplicateItem) status = fns.read(key);
  }
  if (status != 0) return keyError(status);
  g_keyCache = key;
  return base64Encode(key.data(), key.size());
}

}  // namespace pindral
