#include "credentials/keyring.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

namespace qv::credentials {

namespace {

const SecretSchema* schema() {
  // Matched by attributes only, so entries written by another build of this program are found too.
  static const SecretSchema s = {
      "org.quorvessan.World.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// No Secret Service on the session bus (no bus at all, or nothing provides org.freedesktop.secrets)
// shows as a D-Bus or I/O error; everything else is the keychain's own answer.
bool service_unavailable(const GError* e) { return e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR; }

constexpr std::string_view kNoSecretService =
    "no usable Secret Service keyring (none runs in this session, or its default keyring is locked): start and "
    "unlock a keyring such as gnome-keyring, or set `backend = \"vault\"` in the [credentials] table to use the "
    "encrypted vault, or provide the value in an environment variable";

Error keyring_error(GError* e) {
  Error err(e->message != nullptr ? e->message : "unknown keychain error");
  if (service_unavailable(e)) {
    static const std::string message(kNoSecretService);
    err.context(message);
  }
  g_error_free(e);
  return err;
}

}  // namespace

std::string llm_api_key_entry(std::string_view key_variable) { return fmt::format("llm.api_key.{}", key_variable); }
std::string entity_connection_entry(std::string_view connection_id) {
  return fmt::format("entity.connection.{}", connection_id);
}
std::string keyring_reference(std::string_view key) { return fmt::format("keyring://{}/{}", kKeyringService, key); }

Result<SecretString> SecretServiceStore::get(std::string_view key) const {
  const std::string account(key);
  GError* error = nullptr;
  gchar* password = secret_password_lookup_sync(schema(), nullptr, &error, "service", service().c_str(), "account",
                                                account.c_str(), nullptr);
  if (error != nullptr) return tl::unexpected(keyring_error(error));
  if (password == nullptr) return fail("no keyring entry `{}` for service `{}`", account, service());
  SecretString value{std::string_view(password)};
  secret_password_free(password);  // wipes before freeing
  return value;
}

Status SecretServiceStore::set(std::string_view key, const SecretString& value) {
  const std::string account(key);
  const std::string label = fmt::format("{} {}", service(), account);
  GError* error = nullptr;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                 nullptr, &error, "service", service().c_str(), "account",
                                                 account.c_str(), nullptr);
  if (error != nullptr) return tl::unexpected(keyring_error(error));
  if (!ok) return fail("the keychain refused to store `{}`", account);
  return {};
}

Status SecretServiceStore::remove(std::string_view key) {
  const std::string account(key);
  GError* error = nullptr;
  // FALSE without an error means nothing matched, which is what the caller wants to be true.
  secret_password_clear_sync(schema(), nullptr, &error, "service", service().c_str(), "account", account.c_str(),
                             nullptr);
  if (error != nullptr) return tl::unexpected(keyring_error(error));
  return {};
}

Result<SecretString> MemoryKeyringBackend::get(const std::string& service, std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find({service, std::string(key)});
  if (it == entries_.end()) return fail("no keyring entry `{}` for service `{}`", key, service);
  return it->second;
}

void MemoryKeyringBackend::set(const std::string& service, std::string_view key, const SecretString& value) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign({service, std::string(key)}, value);
}

void MemoryKeyringBackend::remove(const std::string& service, std::string_view key) {
  std::lock_guard lock(mutex_);
  entries_.erase({service, std::string(key)});
}

}  // namespace qv::credentials
