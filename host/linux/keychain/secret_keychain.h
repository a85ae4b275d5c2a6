// The keychain's five native functions on the Secret Service (libsecret), and the backend that
// installs them into the core's keychain slot. Items carry two attributes, "service" and
// "account"; the label is set when an item is created and never changed afterwards.
//
// Status numbers (see platform/keychain.h): 0 success, -25300 no such item, -25299 the item
// exists already, -26275 a stored value of the wrong form, -25291 no Secret Service reachable,
// -25308 the collection is locked, -25307 no default collection to create an item in, -2070 any
// other failure the service reports. A secret is never written anywhere but the Secret Service.
//
// The five item functions never prompt: on a locked collection they answer -25308.
// pindral_keychain_unlock asks the Secret Service to unlock the default collection, which shows
// the desktop's unlock prompt, and blocks until the user answers: 0 unlocked (or it was not
// locked), -25308 the prompt was dismissed. The core calls it on a binding task, before taking
// its own locks.
//
// All functions are synchronous, run on the calling thread and may be called from any thread.
#pragma once

#include <cstdint>

extern "C" {
std::int32_t pindral_session_read(const char* account, char* out, std::int32_t capacity);
std::int32_t pindral_session_write(const char* account, const char* token);
std::int32_t pindral_session_delete(const char* account);
std::int32_t pindral_key_read(std::uint8_t* out);
std::int32_t pindral_key_add(const std::uint8_t* key);
std::int32_t pindral_keychain_unlock(void);
}

namespace pindral::linux_backend {
// Puts the Secret Service keychain into the core's slot (also run by the LinuxSetup).
void installSecretKeychain();
}  // namespace pindral::linux_backend
