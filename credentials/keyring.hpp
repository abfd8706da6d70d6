#pragma once
// The key-value credential store: single secrets under a key, under one service name. Three stores
// hold them: the desktop's keychain (the Secret Service over D-Bus on Linux, here), the encrypted file
// store of the data folder for machines where no Secret Service answers (credentials/file_store.hpp)
// and the vault (gateway/src/vault/secret_store.hpp). None ever keeps a secret in a plaintext file,
// and none falls back to another on its own: a store that cannot be used says why and what to do.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "credentials/secret.hpp"

namespace qv::credentials {

inline constexpr std::string_view kKeyringService = "quorvessan-world";
inline constexpr std::string_view kGatewayTokenEntry = "quorvessan_world.gateway.auth_token";

// "llm.api_key.<VAR>" for a provider whose key lives in the environment variable VAR.
std::string llm_api_key_entry(std::string_view key_variable);
// "entity.connection.<id>".
std::string entity_connection_entry(std::string_view connection_id);
// "keyring://quorvessan-world/<key>", how a record names an entry.
std::string keyring_reference(std::string_view key);

// What an unusable Secret Service store says, the reason first and then what to do.
extern const std::string_view kNoSecretServiceAdvice;

// Whether a Secret Service answers on this session's bus with an unlocked default keyring, each D-Bus
// call bounded by `timeout`: success, or why not. No session bus at all (DBUS_SESSION_BUS_ADDRESS
// unset and no $XDG_RUNTIME_DIR/bus) answers at once, without touching D-Bus; nothing is started.
Status probe_secret_service(std::chrono::milliseconds timeout);

class KeyringStore {
 public:
  explicit KeyringStore(std::string service) : service_(std::move(service)) {}
  virtual ~KeyringStore() = default;

  // The secret of (service, key). An entry never set is an error, as is any keychain failure; the
  // error carries the keychain's own description.
  virtual Result<SecretString> get(std::string_view key) const = 0;
  // Creates the entry or replaces its secret; the value is stored exactly as given.
  virtual Status set(std::string_view key, const SecretString& value) = 0;
  // Removes the entry of (service, key); an entry that is not there is no failure. Fails only when
  // the keychain cannot be reached or refuses.
  virtual Status remove(std::string_view key) = 0;
  // Every key this service holds in the store, in ascending order; fails where the store cannot say.
  virtual Result<std::vector<std::string>> keys() const {
    return fail("this credential store cannot list its entries");
  }
  // The store's word in answers and logs: "keyring", "file" or "vault".
  virtual std::string_view backend_name() const { return "keyring"; }

  const std::string& service() const { return service_; }

 private:
  std::string service_;
};

// The Secret Service store (libsecret): a generic password item with the attributes service and
// account (the key), in the default collection. Each call opens its item anew; safe from any thread;
// blocks for the D-Bus round trip. Its errors of an unusable keychain carry kNoSecretServiceAdvice.
class SecretServiceStore final : public KeyringStore {
 public:
  explicit SecretServiceStore(std::string service = std::string(kKeyringService))
      : KeyringStore(std::move(service)) {}
  Result<SecretString> get(std::string_view key) const override;
  Status set(std::string_view key, const SecretString& value) override;
  Status remove(std::string_view key) override;
  // The accounts of every item with this service's attribute, unlocking the keychain's collections.
  Result<std::vector<std::string>> keys() const override;
};

// An in-memory keychain for tests. Stores made on the same backend share entries per service name,
// like two processes of one user share the real keychain.
class MemoryKeyringBackend {
 public:
  Result<SecretString> get(const std::string& service, std::string_view key) const;
  void set(const std::string& service, std::string_view key, const SecretString& value);
  void remove(const std::string& service, std::string_view key);
  std::vector<std::string> keys(const std::string& service) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, SecretString> entries_;
};

class MemoryKeyringStore final : public KeyringStore {
 public:
  MemoryKeyringStore(std::shared_ptr<MemoryKeyringBackend> backend,
                     std::string service = std::string(kKeyringService))
      : KeyringStore(std::move(service)), backend_(std::move(backend)) {}
  Result<SecretString> get(std::string_view key) const override { return backend_->get(service(), key); }
  Status set(std::string_view key, const SecretString& value) override {
    backend_->set(service(), key, value);
    return {};
  }
  Status remove(std::string_view key) override {
    backend_->remove(service(), key);
    return {};
  }
  Result<std::vector<std::string>> keys() const override { return backend_->keys(service()); }

 private:
  std::shared_ptr<MemoryKeyringBackend> backend_;
};

}  // namespace qv::credentials
