#include "core/keychain/session_store.h"

#include <openssl/crypto.h>

#include <array>
#include <condition_variable>
#include <mutex>

#include "core/base/main_queue.h"
#include "platform/keychain.h"

namespace pindral {
namespace {

// Stands in until a backend is installed, so nothing is ever stored outside a keychain.
class NoKeychain final : public Keychain {
 public:
  KeychainStatus sessionRead(const char*, char*, std::int32_t) override {
    return kKeychainNotAvailable;
  }
  KeychainStatus sessionWrite(const char*, const char*) override { return kKeychainNotAvailable; }
  KeychainStatus sessionDelete(const char*) override { return kKeychainNotAvailable; }
  KeychainStatus keyRead(std::uint8_t*) override { return kKeychainNotAvailable; }
  KeychainStatus keyAdd(const std::uint8_t*) override { return kKeychainNotAvailable; }
};

std::mutex g_slotMu;
std::shared_ptr<Keychain>& keychainSlot() {
  static std::shared_ptr<Keychain> kc = std::make_shared<NoKeychain>();
  return kc;
}
std::shared_ptr<SessionStore>& storeSlot() {
  static std::shared_ptr<SessionStore> store = std::make_shared<KeychainSessions>();
  return store;
}

// The capacity session reads use: a token of at most 255 bytes fits with its terminating zero.
constexpr std::int32_t kSessionReadCapacity = 256;

}  // namespace

std::shared_ptr<Keychain> keychain() {
  std::lock_guard<std::mutex> lock(g_slotMu);
  return keychainSlot();
}

std::shared_ptr<Keychain> setKeychain(std::shared_ptr<Keychain> kc) {
  std::lock_guard<std::mutex> lock(g_slotMu);
  std::shared_ptr<Keychain> old = std::move(keychainSlot());
  keychainSlot() = kc ? std::move(kc) : std::make_shared<NoKeychain>();
  return old;
}

namespace {
// One unlock prompt at a time: a caller that finds one under way waits for its answer instead of
// asking again. The wait releases g_unlockMu; no other lock is held by anyone here.
std::mutex g_unlockMu;
std::condition_variable g_unlockDone;
bool g_unlocking = false;         // guarded by g_unlockMu
std::uint64_t g_unlockRound = 0;  // guarded by g_unlockMu; counts finished prompts
}  // namespace

void unlockKeychainIfLocked() {
  if (onMainQueue()) return;
  {
    std::unique_lock<std::mutex> lock(g_unlockMu);
    if (g_unlocking) {
      std::uint64_t round = g_unlockRound;
      g_unlockDone.wait(lock, [round] { return g_unlockRound != round; });
      return;
    }
    g_unlocking = true;
  }
  (void)keychain()->unlockIfLocked();
  {
    std::lock_guard<std::mutex> lock(g_unlockMu);
    g_unlocking = false;
    ++g_unlockRound;
  }
  g_unlockDone.notify_all();
}

std::shared_ptr<SessionStore> sessionStore() {
  std::lock_guard<std::mutex> lock(g_slotMu);
  return storeSlot();
}

std::shared_ptr<SessionStore> setSessionStore(std::shared_ptr<SessionStore> store) {
  std::lock_guard<std::mutex> lock(g_slotMu);
  std::shared_ptr<SessionStore> old = std::move(storeSlot());
  storeSlot() = std::move(store);
  return old;
}

Result<std::string> KeychainSessions::get(const std::string& account) {
  std::array<char, kSessionReadCapacity> buffer{};
  KeychainStatus status =
      keychain()->sessionRead(account.c_str(), buffer.data(), kSessionReadCapacity);
  if (status != 0) {
    return Error("Pindral session unavailable (Keychain status " + std::to_string(status) + ")");
  }
  buffer.back() = '\0';  // the backend wrote a terminator; this only guards a faulty one
  std::string token(buffer.data());
  // The buffer held a secret: clear it before it goes back to the stack.
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return token;
}

Status KeychainSessions::set(const std::string& account, const std::string& token) {
  KeychainStatus status = keychain()->sessionWrite(account.c_str(), token.c_str());
  if (status != 0) {
    return Error("Pindral session could not be kept (Keychain status " + std::to_string(status) +
                 ")");
  }
  return okStatus();
}

Status KeychainSessions::remove(const std::string& account) {
  KeychainStatus status = keychain()->sessionDelete(account.c_str());
  if (status != 0) {
    return Error("Pindral session could not be removed (Keychain status " + std::to_string(status) +
                 ")");
  }
  return okStatus();
}

}  // namespace pindral
