/*
 * Keeps secrets in the desktop keychain through libsecret, or in a locked map in memory. The
 * keychain calls find an item by its service and account attributes, the account being the
 * caller's key, and turn each GError into an Error that owns the failure. The probe takes a
 * separate path: it talks to the Secret Service directly over its own D-Bus connection, because it
 * must neither start a service nor wait without a limit for a reply. It changes nothing that the
 * store's methods use.
 */
#include "credentials/keyring.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

namespace qv::credentials {

namespace {

// The attribute names here must match those passed to the secret_password calls below, which
// libsecret checks against this schema. The entry with a null name ends the list. The schema is
// static because callers keep only a pointer to it.
const SecretSchema* schema() {
  // Matched by attributes only, so entries written by another build of this program are found too.
  static const SecretSchema s = {"org.quorvessan.World.Credential",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// No Secret Service on the session bus (no bus at all, or nothing provides org.freedesktop.secrets)
// shows as a D-Bus or I/O error; everything else is the keychain's own answer.
bool service_unavailable(const GError* e) {
  // Only the error's domain is compared, so a D-Bus timeout counts as unavailable too, while
  // errors in libsecret's own domain do not.
  return e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR;
}

// Takes ownership of `e`, which the caller must not touch afterwards. It is freed last because the
// message and the domain are both read from it first.
Error keyring_error(GError* e) {
  Error err(e->message != nullptr ? e->message : "unknown keychain error");
  if (service_unavailable(e)) err.context(std::string(kNoSecretServiceAdvice));
  g_error_free(e);
  return err;
}

// The session bus's address as GIO would find it, without starting one: the variable, else the
// per-user socket of the runtime folder.
std::optional<std::string> session_bus_address() {
  const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A variable that is set but empty counts as unset, here and for the runtime folder.
  if (given != nullptr && *given != '\0') return std::string(given);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  // The path must be a socket; a plain file named bus counts as no bus. With
  // XDG_RUNTIME_DIR=/run/user/1000 the result is "unix:path=/run/user/1000/bus".
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return "unix:path=" + socket;
}

// One method call with a reply of type `reply`; the error's message when it fails. The bus is not
// asked to start a Secret Service that is not running: on a server that would leave a locked daemon
// behind and answer nothing more.
Result<GVariant*> bus_call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                           GVariant* args, const char* reply, std::chrono::milliseconds timeout) {
  GError* error = nullptr;
  // The call consumes the floating `args`, so callers do not release them. GIO reports a reply of
  // another type as an error, which lets callers unpack a successful reply with the matching
  // format string. That reply belongs to the caller, who must unref it.
  GVariant* out = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method, args,
                                              G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                              static_cast<gint>(timeout.count()), nullptr, &error);
  if (error != nullptr) {
    std::string message = error->message != nullptr ? error->message : "D-Bus call failed";
    g_error_free(error);
    return fail(std::move(message));
  }
  return out;
}

}  // namespace

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be private to this file.
const std::string_view kNoSecretServiceAdvice =
    "no usable Secret Service keyring (none runs in this session, or its default keyring is locked): start "
    "and "
    "unlock a keyring such as gnome-keyring, or set `backend = \"file\"` (or \"auto\") in the [credentials] "
    "table "
    "to keep secrets in the encrypted file store of the data folder, or `backend = \"vault\"` to use the "
    "encrypted "
    "vault, or provide the value in an environment variable";

// The timeout applies to each of the two method calls separately, so with 500 ms they can take up
// to a second together.
Status probe_secret_service(std::chrono::milliseconds timeout) {
  const auto address = session_bus_address();
  if (!address) {
    return fail(
        "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is unset and $XDG_RUNTIME_DIR/bus is absent)");
  }
  GError* error = nullptr;
  // This opens a private connection instead of the shared one from g_bus_get, so closing it below
  // cannot cut off other users of the session bus. The message bus flag makes GIO register with
  // the bus, which must happen before any method call.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (error != nullptr) {
    Error err(
        fmt::format("the D-Bus session bus cannot be reached: {}", error->message ? error->message : "?"));
    g_error_free(error);
    return tl::unexpected(std::move(err));
  }
  // The checks run in a lambda called on the spot, so that each early return still passes through
  // the close and unref below.
  auto answered = [&]() -> Status {
    // The alias a store into the default collection resolves; "/" when there is no such keyring.
    auto alias = bus_call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                          g_variant_new("(s)", "default"), "(o)", timeout);
    if (!alias) return fail("no Secret Service answers on the session bus: {}", alias.error().message());
    const gchar* path = nullptr;
    g_variant_get(*alias, "(&o)", &path);
    // The "&o" format lends a pointer into the reply, so the path is copied before the reply is
    // released.
    const std::string collection = path != nullptr ? path : "/";
    g_variant_unref(*alias);
    if (collection == "/") return fail("the Secret Service has no default keyring");
    auto locked =
        bus_call(bus, collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)", timeout);
    if (!locked)
      return fail("the Secret Service's default keyring cannot be asked: {}", locked.error().message());
    // Unlike the borrowed path above, "(v)" hands out a new reference, so the value and the reply
    // are each released.
    GVariant* value = nullptr;
    g_variant_get(*locked, "(v)", &value);
    // The type is tested first because g_variant_get_boolean may only be called on a boolean.
    const bool is_locked = value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                           g_variant_get_boolean(value);
    if (value != nullptr) g_variant_unref(value);
    g_variant_unref(*locked);
    if (is_locked) return fail("the Secret Service's default keyring is locked");
    return {};
  }();
  // The answer is already settled, so a failure to close is ignored.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return answered;
}

// Entries are found again by this exact text: "MY_KEY" becomes "llm.api_key.MY_KEY". A changed
// format would no longer find secrets stored under the old one.
std::string llm_api_key_entry(std::string_view key_variable) {
  return fmt::format("llm.api_key.{}", key_variable);
}
std::string entity_connection_entry(std::string_view connection_id) {
  return fmt::format("entity.connection.{}", connection_id);
}
// The service part is the fixed default, not the name a particular store was built with.
std::string keyring_reference(std::string_view key) {
  return fmt::format("keyring://{}/{}", kKeyringService, key);
}

Result<SecretString> SecretServiceStore::get(std::string_view key) const {
  // A string_view need not end in a NUL, which the C call requires, hence the copy.
  const std::string account(key);
  GError* error = nullptr;
  gchar* password = secret_password_lookup_sync(schema(), nullptr, &error, "service", service().c_str(),
                                                "account", account.c_str(), nullptr);
  if (error != nullptr) return tl::unexpected(keyring_error(error));
  // Null without an error is libsecret's way of saying that nothing matched.
  if (password == nullptr) return fail("no keyring entry `{}` for service `{}`", account, service());
  SecretString value{std::string_view(password)};
  secret_password_free(password);  // wipes before freeing
  return value;
}

Status SecretServiceStore::set(std::string_view key, const SecretString& value) {
  const std::string account(key);
  // The label is what keychain programs display; lookups go by the attributes alone. Storing again
  // under the same attributes replaces the secret instead of adding a second item.
  const std::string label = fmt::format("{} {}", service(), account);
  GError* error = nullptr;
  const gboolean ok =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                 &error, "service", service().c_str(), "account", account.c_str(), nullptr);
  if (error != nullptr) return tl::unexpected(keyring_error(error));
  if (!ok) return fail("the keychain refused to store `{}`", account);
  return {};
}

Status SecretServiceStore::remove(std::string_view key) {
  const std::string account(key);
  GError* error = nullptr;
  // FALSE without an error means nothing matched, which is what the caller wants to be true.
  secret_password_clear_sync(schema(), nullptr, &error, "service", service().c_str(), "account",
                             account.c_str(), nullptr);
  if (error != nullptr) return tl::unexpected(keyring_error(error));
  return {};
}

Result<std::vector<std::string>> SecretServiceStore::keys() const {
  GError* error = nullptr;
  // Leaving out the account attribute matches each key of the service. Without SECRET_SEARCH_ALL
  // only one match would come back, and the secrets themselves are not requested.
  GList* items = secret_password_search_sync(
      schema(), static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr, &error,
      "service", service().c_str(), nullptr);
  if (error != nullptr) return tl::unexpected(keyring_error(error));
  std::vector<std::string> out;
  for (GList* at = items; at != nullptr; at = at->next) {
    GHashTable* attributes = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(at->data));
    if (attributes == nullptr) continue;
    // The account text belongs to the attribute table, so it is copied into `out` before the table
    // is released.
    if (const auto* account = static_cast<const char*>(g_hash_table_lookup(attributes, "account"))) {
      out.emplace_back(account);
    }
    g_hash_table_unref(attributes);
  }
  g_list_free_full(items, g_object_unref);
  // The same account can exist in several collections, since the search is not limited to the
  // default one. Sorting gives the promised order and puts duplicates side by side, as std::unique
  // needs.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<SecretString> MemoryKeyringBackend::get(const std::string& service, std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find({service, std::string(key)});
  if (it == entries_.end()) return fail("no keyring entry `{}` for service `{}`", key, service);
  // The secret is copied out while the lock is held, so a later set or remove cannot affect what
  // the caller received.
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

std::vector<std::string> MemoryKeyringBackend::keys(const std::string& service) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // The map is ordered by service and then key, so the matches are already ascending and distinct
  // and need no sorting.
  for (const auto& [at, value] : entries_) {
    if (at.first == service) out.push_back(at.second);
  }
  return out;
}

}  // namespace qv::credentials
