// The local encryption key: one 32-byte key in the keychain with which the page encrypts what it
// keeps in the web view's storage. App::GetLocalEncryptionKey hands it to the page as Base64.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "core/base/base64.h"
#include "platform/keychain.h"

namespace pindral {

using LocalKey = std::array<std::uint8_t, kLocalKeySize>;
using LocalKeyFn = std::function<KeychainStatus(LocalKey&)>;

// The key read and key add steps, replaceable process-wide (tests use them to simulate another
// process creating the key in between). By default they call the keychain's keyRead / keyAdd.
struct LocalKeyFns {
  LocalKeyFn read;
  LocalKeyFn add;
};
LocalKeyFns setLocalKeyFns(LocalKeyFns fns);
LocalKeyFns defaultLocalKeyFns();

// Empties the process's key cache. Only for tests, which simulate a fresh process with it.
void resetLocalKeyCacheForTests();

}  // namespace pindral
