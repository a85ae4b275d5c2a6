// The secure store for generic-password items (the desktop's keychain). The core reaches it only
// through this interface; the Linux backend puts a Secret Service implementation into the slot at
// start-up, unit tests put FakeKeychain there. Every call is synchronous and runs on the calling
// thread; none takes a lock of its own.
//
// Every operation answers a status number: 0 for success, or one of the negative numbers below.
#pragma once

#include <cstdint>
#include <memory>

namespace pindral {

using KeychainStatus = std::int32_t;

// The statuses the core's logic tells apart.
inline constexpr KeychainStatus kKeychainItemNotFound = -25300;
inline constexpr KeychainStatus kKeychainDuplicateItem = -25299;
inline constexpr KeychainStatus kKeychainDecode = -26275;
// No secret store can be reached (no session bus, no service answering on it).
inline constexpr KeychainStatus kKeychainNotAvailable = -25291;
// The collection that holds (or would hold) the item is locked (and stayed locked: the user
// dismissed the unlock prompt, or none could be shown).
inline constexpr KeychainStatus kKeychainLocked = -25308;
// There is no default collection to create an item in.
inline constexpr KeychainStatus kKeychainNoDefaultCollection = -25307;
// Any other failure reported by the store.
inline constexpr KeychainStatus kKeychainInternal = -2070;

inline constexpr std::int32_t kLocalKeySize = 32;

class Keychain {
 public:
  virtual ~Keychain() = default;
  // Reads the session token of `account` into `out`, followed by a zero byte. A stored value of
  // `capacity` bytes or more is reported as kKeychainDecode.
  virtual KeychainStatus sessionRead(const char* account, char* out, std::int32_t capacity) = 0;
  // Replaces the token of an existing item (keeping its label) or creates the item.
  virtual KeychainStatus sessionWrite(const char* account, const char* token) = 0;
  // Deletes the item; deleting an item that does not exist succeeds.
  virtual KeychainStatus sessionDelete(const char* account) = 0;
  // Reads the local encryption key (exactly kLocalKeySize bytes) into `out`; any other length is
  // kKeychainDecode.
  virtual KeychainStatus keyRead(std::uint8_t* out) = 0;
  // Creates the key item; kKeychainDuplicateItem when it exists already.
  virtual KeychainStatus keyAdd(const std::uint8_t* key) = 0;
  // If the store is locked, asks for it to be unlocked: the desktop shows its own prompt, and the
  // call blocks until the user has answered. 0 when the store is unlocked (already or now),
  // kKeychainLocked when the prompt was dismissed, another status when the store cannot be
  // reached. Never called on the main thread or with a lock held (see unlockKeychainIfLocked).
  virtual KeychainStatus unlockIfLocked() { return 0; }
};

// Before an operation that takes its own lock reaches the keychain: lets the store ask the user
// to unlock it. Concurrent callers share one prompt. On the main thread nothing is asked (a
// prompt there would freeze every window), and the operation then reports the locked status.
void unlockKeychainIfLocked();

// The process-wide keychain. Until a backend is installed every call answers
// kKeychainNotAvailable; a secret is never kept anywhere else instead.
std::shared_ptr<Keychain> keychain();
// Installs `kc` and returns the previous one (tests restore it).
std::shared_ptr<Keychain> setKeychain(std::shared_ptr<Keychain> kc);

}  // namespace pindral
