// An in-memory keychain for unit tests, with the same status rules as the real store: update keeps
// the label, delete of a missing item succeeds, reads enforce capacity and key length. Tests can
// plant items directly, force a status for the next calls, and count calls.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/keychain.h"

namespace pindral {

class FakeKeychain final : public Keychain {
 public:
  struct Item {
    std::string label;
    std::string data;
  };

  KeychainStatus sessionRead(const char* account, char* out, std::int32_t capacity) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls;
    if (forced) return *forced;
    auto it = sessions.find(account);
    if (it == sessions.end()) return kKeychainItemNotFound;
    const std::string& data = it->second.data;
    if (static_cast<std::int64_t>(data.size()) >= capacity) return kKeychainDecode;
    std::memcpy(out, data.data(), data.size());
    out[data.size()] = '\0';
    return 0;
  }
  KeychainStatus sessionWrite(const char* account, const char* token) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls;
    if (forced) return *forced;
    if (failWrites) return *failWrites;
    auto it = sessions.find(account);
    if (it != sessions.end()) {
      it->second.data = token;
    } else {
      sessions[account] = Item{"Pindral sign-in", token};
    }
    return 0;
  }
  KeychainStatus sessionDelete(const char* account) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls;
    if (forced) return *forced;
    sessions.erase(account);
    return 0;
  }
  KeychainStatus keyRead(std::uint8_t* out) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls;
    if (forced) return *forced;
    if (!key) return kKeychainItemNotFound;
    if (key->data.size() != static_cast<std::size_t>(kLocalKeySize)) return kKeychainDecode;
    std::memcpy(out, key->data.data(), kLocalKeySize);
    return 0;
  }
  KeychainStatus keyAdd(const std::uint8_t* bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls;
    if (forced) return *forced;
    if (key) return kKeychainDuplicateItem;
    key = Item{"Pindral local document encryption",
               std::string(reinterpret_cast<const char*>(bytes), kLocalKeySize)};
    return 0;
  }

  // Plays the desktop's unlock prompt: runs `onUnlock` (outside the fake's own lock) when set.
  KeychainStatus unlockIfLocked() override {
    std::function<KeychainStatus()> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++unlocks;
      fn = onUnlock;
    }
    return fn ? fn() : 0;
  }

  // Test state; guard with lock() when tasks may be running.
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mu_); }
  std::map<std::string, Item> sessions;
  std::optional<Item> key;
  std::optional<KeychainStatus> forced;      // every call answers this status
  std::optional<KeychainStatus> failWrites;  // session writes answer this status
  int calls = 0;
  int unlocks = 0;
  std::function<KeychainStatus()> onUnlock;

 private:
  std::mutex mu_;
};

}  // namespace pindral
