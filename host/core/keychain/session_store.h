// Where session tokens are kept: one item per signed-in account in the keychain. Session keeping
// reaches the keychain only through the process-wide sessionStore(), so tests (or another kind of
// store) can take its place. None of the operations checks its arguments; session keeping
// validates account and token before it calls them, and calls them only under its session lock.
#pragma once

#include <memory>
#include <string>

#include "core/base/result.h"

namespace pindral {

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual Result<std::string> get(const std::string& account) = 0;
  virtual Status set(const std::string& account, const std::string& token) = 0;
  virtual Status remove(const std::string& account) = 0;
};

// The keychain implementation: each operation is one call of the keychain's session functions,
// with the keychain's status number carried in the error text.
class KeychainSessions final : public SessionStore {
 public:
  Result<std::string> get(const std::string& account) override;
  Status set(const std::string& account, const std::string& token) override;
  Status remove(const std::string& account) override;
};

// The process-wide store, a KeychainSessions until something else is installed.
std::shared_ptr<SessionStore> sessionStore();
std::shared_ptr<SessionStore> setSessionStore(std::shared_ptr<SessionStore> store);

}  // namespace pindral
