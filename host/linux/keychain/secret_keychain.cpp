/*
 * Stores the sign-in token and the local encryption key as Secret Service items through libsecret,
 * each item found by its "service" and "account" attributes. Every exported function opens
 * libsecret's shared service connection, searches for matching items and, when several exist,
 * treats the oldest as the current one. Writes create an item in the default collection only after
 * checking that the collection is unlocked, so no function but pindral_keychain_unlock can raise a
 * prompt. statusOf folds libsecret and D-Bus failures into the keychain status numbers, and
 * missingOrLocked tells a locked store apart from a missing item. SecretKeychain only forwards the
 * Keychain interface to these C functions.
 */
#include "linux/keychain/secret_keychain.h"

#include <libsecret/secret.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/config/deployment.h"
#include "linux/setup.h"
#include "platform/keychain.h"

namespace pindral::linux_backend {
namespace {

// Labels are given only when an item is created; later writes change the secret and leave the
// label as it is.
constexpr const char* kSessionLabel = "Pindral sign-in";
constexpr const char* kKeyLabel = "Pindral local document encryption";
// The one account under which the encryption key is kept; the session functions take their account
// from the caller instead.
constexpr const char* kKeyAccount = "aes-gcm-v1";

// --- Small RAII holders for GLib objects. ------------------------------------------------------
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct HashUnref {
  void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
// GObject handles (service, collection, item) drop their reference when the holder goes out of
// scope, so the many early returns below leak nothing.
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;

// The items of one search, each holding a reference, released together.
class ItemList {
 public:
  // Takes ownership of the list and of the reference each element holds; copying is deleted so
  // they are released exactly once.
  explicit ItemList(GList* list) : list_(list) {}
  ~ItemList() { g_list_free_full(list_, g_object_unref); }
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  // The pointers are borrowed and stay valid only while this ItemList lives.
  std::vector<SecretItem*> items() const {
    std::vector<SecretItem*> out;
    for (GList* l = list_; l != nullptr; l = l->next) out.push_back(SECRET_ITEM(l->data));
    return out;
  }

 private:
  GList* list_;
};

const SecretSchema* schema() {
  // Lookups ignore the schema name, so items written by other tools with the same attributes
  // (secret-tool, for instance) are found too.
  static const SecretSchema* s = [] {
    // Built once on first use from the deployment's app identifier and kept for the life of the
    // process.
    std::string name = builtInDeployment().appIdentifier + ".GenericPassword";
    // Both attributes are plain strings; the attribute list ends with the nullptr sentinel.
    return secret_schema_new(name.c_str(), SECRET_SCHEMA_DONT_MATCH_NAME, "service",
                             SECRET_SCHEMA_ATTRIBUTE_STRING, "account",
                             SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  }();
  return s;
}

// The two service strings keep the token and the key apart even if a caller's account equals
// kKeyAccount.
std::string sessionService() { return builtInDeployment().appIdentifier + ".desktop.session"; }
std::string keyService() { return builtInDeployment().appIdentifier + ".desktop.local-encryption"; }

HashPtr attributes(const std::string& service, const char* account) {
  // Keys and values are g_strdup copies freed by the table's g_free destructors, so the caller's
  // strings need not outlive the table.
  GHashTable* h = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(h, g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(h, g_strdup("account"), g_strdup(account));
  return HashPtr(h);
}

// Maps a failure reported by libsecret or D-Bus onto a status number.
std::int32_t statusOf(const GError* error) {
  // A failure that comes with no GError, such as a null result without an error set, counts as
  // internal.
  if (error == nullptr) return kKeychainInternal;
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
    return kKeychainLocked;
  }
  // Bus and I/O errors are reported like an unreachable service.
  if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) return kKeychainNotAvailable;
  return kKeychainInternal;
}

// The service connection with a session for transferring secrets. libsecret shares one instance
// per process and reconnects when the bus goes away.
std::int32_t connect(GPtr<SecretService>& out) {
  GError* raw = nullptr;
  // Any failure to obtain the service is reported as not available whatever its kind; the error is
  // taken only so that it is freed.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (service == nullptr) return kKeychainNotAvailable;
  out.reset(service);
  return 0;
}

// The default collection, where new items go.
std::int32_t defaultCollection(SecretService* service, GPtr<SecretCollection>& out) {
  GError* raw = nullptr;
  // SECRET_COLLECTION_NONE asks for the collection alone, without loading its items.
  SecretCollection* c = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                         SECRET_COLLECTION_NONE, nullptr, &raw);
  ErrorPtr error(raw);
  // An error takes precedence; a null collection with no error means there is no default alias,
  // reported separately so callers can tell it from a failure.
  if (error) return statusOf(error.get());
  if (c == nullptr) return kKeychainNoDefaultCollection;
  out.reset(c);
  return 0;
}

// Finds every item with the attributes, locked or not, loading the secrets of unlocked ones.
std::int32_t search(SecretService* service, const std::string& svc, const char* account,
                    std::unique_ptr<ItemList>& out) {
  HashPtr attrs = attributes(svc, account);
  GError* raw = nullptr;
  // SECRET_SEARCH_ALL returns every match rather than the first; LOAD_SECRETS fetches secrets only
  // for unlocked items, and neither flag unlocks anything, so the search never prompts.
  GList* found = secret_service_search_sync(
      service, schema(), attrs.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &raw);
  ErrorPtr error(raw);
  if (error) {
    // Whatever partial list came back with the error is still released.
    g_list_free_full(found, g_object_unref);
    return statusOf(error.get());
  }
  // No match yields an ItemList over a null list whose items() is empty; callers dereference it
  // only after status 0.
  out = std::make_unique<ItemList>(found);
  return 0;
}

// Several processes may create the same item at once; every reader then agrees on the oldest
// one (by creation time, then by object path) and the others count as duplicates.
SecretItem* oldest(const std::vector<SecretItem*>& items) {
  // Returns null only for an empty vector. Example: items created at 100 with paths ending /2 and
  // /1 give /1; an item created at 99 would beat both.
  SecretItem* best = nullptr;
  for (SecretItem* item : items) {
    if (best == nullptr) {
      best = item;
      continue;
    }
    guint64 a = secret_item_get_created(item);
    guint64 b = secret_item_get_created(best);
    const char* pa = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    const char* pb = g_dbus_proxy_get_object_path(G_DBUS_PROXY(best));
    if (a < b || (a == b && std::strcmp(pa, pb) < 0)) best = item;
  }
  return best;
}

// A locked store answers a search with nothing, just as when the item is missing, so "not found"
// is only reported when the default collection is unlocked.
std::int32_t missingOrLocked(SecretService* service) {
  GPtr<SecretCollection> collection;
  std::int32_t status = defaultCollection(service, collection);
  // With no default collection the item is simply reported missing; createItem reports the absent
  // collection itself when asked to write.
  if (status == kKeychainNoDefaultCollection) return kKeychainItemNotFound;
  if (status != 0) return status;
  if (secret_collection_get_locked(collection.get())) return kKeychainLocked;
  return kKeychainItemNotFound;
}

// Reads the current item's bytes; `found` tells whether an item exists at all.
std::int32_t readValue(SecretService* service, const std::string& svc, const char* account,
                       ValuePtr& out) {
  std::unique_ptr<ItemList> list;
  std::int32_t status = search(service, svc, account, list);
  if (status != 0) return status;
  // With several matching items the oldest is read, so readers agree on the same one after
  // concurrent creation.
  SecretItem* item = oldest(list->items());
  if (item == nullptr) return missingOrLocked(service);
  // A locked item has no loaded secret; reporting it as locked rather than malformed lets the
  // caller offer an unlock.
  if (secret_item_get_locked(item)) return kKeychainLocked;
  SecretValue* value = secret_item_get_secret(item);
  // An unlocked item whose secret did not load counts as a malformed value.
  if (value == nullptr) return kKeychainDecode;
  out.reset(value);
  return 0;
}

// Refuses a locked collection instead of prompting, then searches again to settle a race: if an
// older item with the same attributes now exists, the new one is deleted and
// kKeychainDuplicateItem returned. Returns 0 when ours is the oldest or when the second search
// fails.
std::int32_t createItem(SecretService* service, const std::string& svc, const char* account,
                        const char* label, const void* data, std::size_t size,
                        const char* contentType) {
  GPtr<SecretCollection> collection;
  std::int32_t status = defaultCollection(service, collection);
  if (status != 0) return status;
  if (secret_collection_get_locked(collection.get())) return kKeychainLocked;
  HashPtr attrs = attributes(svc, account);
  ValuePtr value(
      secret_value_new(static_cast<const gchar*>(data), static_cast<gssize>(size), contentType));
  GError* raw = nullptr;
  SecretItem* created =
      secret_item_create_sync(collection.get(), schema(), attrs.get(), label, value.get(),
                              SECRET_ITEM_CREATE_NONE, nullptr, &raw);
  ErrorPtr error(raw);
  GPtr<SecretItem> item(created);
  // A null item without an error maps to the internal status through statusOf.
  if (error || !item) return statusOf(error.get());

  // If another process created the same item meanwhile, the older one wins and ours goes.
  std::unique_ptr<ItemList> list;
  // A failing second search leaves the fresh item in place and still reports success.
  if (search(service, svc, account, list) == 0) {
    SecretItem* winner = oldest(list->items());
    if (winner != nullptr &&
        std::strcmp(g_dbus_proxy_get_object_path(G_DBUS_PROXY(winner)),
                    g_dbus_proxy_get_object_path(G_DBUS_PROXY(item.get()))) != 0) {
      GError* delRaw = nullptr;
      secret_item_delete_sync(item.get(), nullptr, &delRaw);
      ErrorPtr delError(delRaw);
      // The session writer answers this by writing into the winner; pindral_key_add passes it back
      // to its caller.
      return kKeychainDuplicateItem;
    }
  }
  return 0;
}

// Holds no state; each call goes through the C functions, which connect anew to libsecret's shared
// service.
class SecretKeychain final : public Keychain {
 public:
  KeychainStatus sessionRead(const char* a, char* out, std::int32_t cap) override {
    return pindral_session_read(a, out, cap);
  }
  KeychainStatus sessionWrite(const char* a, const char* t) override {
    return pindral_session_write(a, t);
  }
  KeychainStatus sessionDelete(const char* a) override { return pindral_session_delete(a); }
  KeychainStatus keyRead(std::uint8_t* out) override { return pindral_key_read(out); }
  KeychainStatus keyAdd(const std::uint8_t* key) override { return pindral_key_add(key); }
  KeychainStatus unlockIfLocked() override { return pindral_keychain_unlock(); }
};

// Hands installSecretKeychain to a LinuxSetup so it runs together with the other Linux backend
// setups.
const LinuxSetup kSetup([] { installSecretKeychain(); });

}  // namespace

// Each call makes a new stateless adapter, so which instance ends up installed makes no
// difference.
void installSecretKeychain() { setKeychain(std::make_shared<SecretKeychain>()); }

}  // namespace pindral::linux_backend

using namespace pindral;
using namespace pindral::linux_backend;

// Copies the token plus a terminating NUL, so the token must be strictly shorter than capacity.
// Example: capacity 64 takes up to 63 bytes; a 64-byte token returns kKeychainDecode and leaves
// out untouched.
extern "C" std::int32_t pindral_session_read(const char* account, char* out,
                                             std::int32_t capacity) {
  GPtr<SecretService> service;
  std::int32_t status = connect(service);
  if (status != 0) return status;
  ValuePtr value;
  status = readValue(service.get(), sessionService(), account, value);
  if (status != 0) return status;
  gsize size = 0;
  const gchar* bytes = secret_value_get(value.get(), &size);
  if (bytes == nullptr || capacity <= 0 || size >= static_cast<gsize>(capacity)) {
    return kKeychainDecode;
  }
  std::memcpy(out, bytes, size);
  out[size] = '\0';
  return 0;
}

extern "C" std::int32_t pindral_session_write(const char* account, const char* token) {
  GPtr<SecretService> service;
  std::int32_t status = connect(service);
  if (status != 0) return status;
  std::string svc = sessionService();
  std::unique_ptr<ItemList> list;
  status = search(service.get(), svc, account, list);
  if (status != 0) return status;
  // Stored without its terminator; pindral_session_read appends one when reading back.
  std::size_t size = std::strlen(token);
  SecretItem* item = oldest(list->items());
  if (item == nullptr) {
    status = missingOrLocked(service.get());
    // Only a confirmed absence in an unlocked collection leads to creating; a locked store or any
    // other failure is returned as it is.
    if (status != kKeychainItemNotFound) return status;
    status = createItem(service.get(), svc, account, kSessionLabel, token, size, "text/plain");
    // Another process created the item first: write our token into its item instead.
    if (status == kKeychainDuplicateItem) return pindral_session_write(account, token);
    return status;
  }
  // An existing item keeps its label; only its secret changes.
  if (secret_item_get_locked(item)) return kKeychainLocked;
  // Same content type as a newly created session item.
  ValuePtr value(secret_value_new(token, static_cast<gssize>(size), "text/plain"));
  GError* raw = nullptr;
  gboolean ok = secret_item_set_secret_sync(item, value.get(), nullptr, &raw);
  ErrorPtr error(raw);
  return ok ? 0 : statusOf(error.get());
}

// Removes every matching item, duplicates included, not only the oldest; it stops at the first
// locked item or failed deletion, and items before that one are already gone.
extern "C" std::int32_t pindral_session_delete(const char* account) {
  GPtr<SecretService> service;
  std::int32_t status = connect(service);
  if (status != 0) return status;
  std::unique_ptr<ItemList> list;
  status = search(service.get(), sessionService(), account, list);
  if (status != 0) return status;
  std::vector<SecretItem*> items = list->items();
  if (items.empty()) {
    // Deleting what is not there succeeds, unless a locked store hides it.
    status = missingOrLocked(service.get());
    return status == kKeychainItemNotFound ? 0 : status;
  }
  for (SecretItem* item : items) {
    if (secret_item_get_locked(item)) return kKeychainLocked;
    GError* raw = nullptr;
    gboolean ok = secret_item_delete_sync(item, nullptr, &raw);
    ErrorPtr error(raw);
    if (!ok) return statusOf(error.get());
  }
  return 0;
}

// The stored key must be exactly kLocalKeySize bytes; any other length counts as malformed and
// nothing is copied into out.
extern "C" std::int32_t pindral_key_read(std::uint8_t* out) {
  GPtr<SecretService> service;
  std::int32_t status = connect(service);
  if (status != 0) return status;
  ValuePtr value;
  status = readValue(service.get(), keyService(), kKeyAccount, value);
  if (status != 0) return status;
  gsize size = 0;
  const gchar* bytes = secret_value_get(value.get(), &size);
  if (bytes == nullptr || size != static_cast<gsize>(kLocalKeySize)) return kKeychainDecode;
  std::memcpy(out, bytes, kLocalKeySize);
  return 0;
}

// Never replaces a key: any existing item gives kKeychainDuplicateItem, and a new key is written
// only into an unlocked default collection.
extern "C" std::int32_t pindral_key_add(const std::uint8_t* key) {
  GPtr<SecretService> service;
  std::int32_t status = connect(service);
  if (status != 0) return status;
  std::string svc = keyService();
  std::unique_ptr<ItemList> list;
  status = search(service.get(), svc, kKeyAccount, list);
  if (status != 0) return status;
  // The search includes locked items, so a key hidden in a locked collection also counts as
  // existing.
  if (!list->items().empty()) return kKeychainDuplicateItem;
  status = missingOrLocked(service.get());
  if (status != kKeychainItemNotFound) return status;
  return createItem(service.get(), svc, kKeyAccount, kKeyLabel, key, kLocalKeySize,
                    "application/octet-stream");
}

extern "C" std::int32_t pindral_keychain_unlock(void) {
  GPtr<SecretService> service;
  std::int32_t status = connect(service);
  if (status != 0) return status;
  GPtr<SecretCollection> collection;
  status = defaultCollection(service.get(), collection);
  // No default collection: nothing to unlock; creating an item reports it.
  if (status == kKeychainNoDefaultCollection) return 0;
  if (status != 0) return status;
  if (!secret_collection_get_locked(collection.get())) return 0;
  // The Secret Service runs the desktop's own unlock prompt; this blocks until it is answered.
  GList* objects = g_list_append(nullptr, collection.get());
  GList* unlocked = nullptr;
  GError* raw = nullptr;
  // The count is the number of objects unlocked; 0 with no error means the prompt was dismissed
  // and the collection is still locked.
  gint count = secret_service_unlock_sync(service.get(), objects, nullptr, &unlocked, &raw);
  ErrorPtr error(raw);
  g_list_free(objects);
  // libsecret returns its own references to the unlocked objects, which are released here.
  g_list_free_full(unlocked, g_object_unref);
  if (error) return statusOf(error.get());
  return count > 0 ? 0 : kKeychainLocked;
}
