// Installs a FakeKeychain and the keychain session store for one test, and restores the process's
// slots afterwards.
#pragma once

#include <memory>

#include "core/keychain/local_key.h"
#include "core/keychain/session_store.h"
#include "platform/fake_keychain.h"

namespace pindral {

class FakeKeychainScope {
 public:
  FakeKeychainScope()
      : fake(std::make_shared<FakeKeychain>()),
        oldKeychain_(setKeychain(fake)),
        oldStore_(setSessionStore(std::make_shared<KeychainSessions>())) {
    resetLocalKeyCacheForTests();
  }
  ~FakeKeychainScope() {
    setLocalKeyFns(defaultLocalKeyFns());
    resetLocalKeyCacheForTests();
    setSessionStore(oldStore_);
    setKeychain(oldKeychain_);
  }
  std::shared_ptr<FakeKeychain> fake;

 private:
  std::shared_ptr<Keychain> oldKeychain_;
  std::shared_ptr<SessionStore> oldStore_;
};

}  // namespace pindral
