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
// The collection that holds (or would hold) the item is locked; nothing is unlocked or prompted.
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
};

// The process-wide keychain. Until a backend is installed every call answers
// kKeychainNotAvailable; a secret is never kept anywhere else instead.
std::shared_ptr<Keychain> keychain();
// Installs `kc` and returns the previous one (tests restore it).
std::shared_ptr<Keychain> setKeychain(std::shared_ptr<Keychain> kc);

}  // namespace pindral
