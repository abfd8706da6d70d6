/*
 * Builds the listing view of a stored item and fixes how the vault's records look as JSON. A
 * RecordFields specialization pairs key strings with member pointers and says how a missing or
 * empty value is treated; the codec line after it then ties that description to the type. Renaming
 * a member without updating its pointer stops the build, but changing a key string compiles and
 * leaves data already written under the old key unmatched. HealthReport contains ItemFlag records,
 * so its JSON depends on both descriptions.
 */
#include "credentials/vault_item.hpp"

namespace qv::credentials {

// Values are matched to ItemSummary's members by position, so both orders must change together;
// several neighbours are strings and a swap would still compile. The scope is flattened to text
// here, while the two sealed members and createdAt are left behind.
ItemSummary summarize(const VaultItem& item) {
  return {item.id,   item.kind,     item.name,       item.scope.to_string(), item.folder,
          item.uris, item.favorite, item.sharedFrom, item.updatedAt};
}

}  // namespace qv::credentials

template <>
struct qv::json::RecordFields<qv::credentials::VaultItem> {
  using T = qv::credentials::VaultItem;
  static constexpr std::string_view name = "VaultItem";
  static constexpr bool array_form = true;
  // A short array leaves its missing optional values absent, as the record's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr bool array_length_counts_values = true;
  // The order of this list matters to the array form, where values carry no keys. Both
  // wrappedItemKey and secret are required because open_item_secret needs the first to open the
  // second.
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("kind", &T::kind), required("name", &T::name),
      defaulted("scope", &T::scope), optional("folder", &T::folder), omit_empty("uris", &T::uris),
      defaulted("favorite", &T::favorite), optional("sharedFrom", &T::sharedFrom),
      required("wrappedItemKey", &T::wrappedItemKey), required("secret", &T::secret),
      required("createdAt", &T::createdAt), required("updatedAt", &T::updatedAt));
};

QV_JSON_RECORD_CODEC(qv::credentials::VaultItem)

template <>
struct qv::json::RecordFields<qv::credentials::PlainItem> {
  using T = qv::credentials::PlainItem;
  static constexpr std::string_view name = "PlainItem";
  static constexpr bool array_form = true;
  // A short array leaves its missing optional values absent, as the record's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr bool array_length_counts_values = true;
  // There is no id, wrapped key or sharedFrom here: the secret is already open, and import_vault
  // passes each entry through seal_new_item, which makes a new id and key.
  static constexpr auto fields =
      std::make_tuple(required("kind", &T::kind), required("name", &T::name), defaulted("scope", &T::scope),
                      optional("folder", &T::folder), omit_empty("uris", &T::uris),
                      defaulted("favorite", &T::favorite), required("secret", &T::secret),
                      required("createdAt", &T::createdAt), required("updatedAt", &T::updatedAt));
};

QV_JSON_RECORD_CODEC(qv::credentials::PlainItem)

template <>
struct qv::json::RecordFields<qv::credentials::ItemSummary> {
  using T = qv::credentials::ItemSummary;
  static constexpr std::string_view name = "ItemSummary";
  // Unlike VaultItem, this uses nullable for folder and sharedFrom and required for uris, so a
  // listing entry shows the same nine keys whether or not they hold anything.
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("kind", &T::kind), required("name", &T::name),
                      required("scope", &T::scope), nullable("folder", &T::folder),
                      required("uris", &T::uris), required("favorite", &T::favorite),
                      nullable("sharedFrom", &T::sharedFrom), required("updatedAt", &T::updatedAt));
};

QV_JSON_RECORD_CODEC(qv::credentials::ItemSummary)

template <>
struct qv::json::RecordFields<qv::credentials::AuditEntry> {
  using T = qv::credentials::AuditEntry;
  static constexpr std::string_view name = "AuditEntry";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the record's form says.
  static constexpr size_t array_min_values = 0;
  // The detail is optional because some events have none: export_vault records "vault.exported"
  // with nullopt.
  static constexpr auto fields =
      std::make_tuple(required("at", &T::at), required("action", &T::action), optional("detail", &T::detail));
};

QV_JSON_RECORD_CODEC(qv::credentials::AuditEntry)

template <>
struct qv::json::RecordFields<qv::credentials::ItemFlag> {
  using T = qv::credentials::ItemFlag;
  static constexpr std::string_view name = "ItemFlag";
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("name", &T::name), required("scope", &T::scope),
                      required("detail", &T::detail));
};

QV_JSON_RECORD_CODEC(qv::credentials::ItemFlag)

template <>
struct qv::json::RecordFields<qv::credentials::HealthReport> {
  using T = qv::credentials::HealthReport;
  static constexpr std::string_view name = "HealthReport";
  // The score lies between 0 and 100 and fits its eight bits; health_report computes it from the
  // same candidates that totalWithPasswords counts.
  static constexpr auto fields = std::make_tuple(required("totalWithPasswords", &T::totalWithPasswords),
                                                 required("weak", &T::weak), required("reused", &T::reused),
                                                 required("stale", &T::stale), required("score", &T::score));
};

QV_JSON_RECORD_CODEC(qv::credentials::HealthReport)

template <>
struct qv::json::RecordFields<qv::credentials::VaultExport> {
  using T = qv::credentials::VaultExport;
  static constexpr std::string_view name = "VaultExport";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the record's form says.
  static constexpr size_t array_min_values = 0;
  // The format, version and kdf stay outside the sealed payload because import_vault needs them
  // before it has a key. The itemCount may be missing, since import counts the items it actually
  // adds.
  static constexpr auto fields = std::make_tuple(
      required("format", &T::format), required("version", &T::version), required("createdAt", &T::createdAt),
      defaulted("itemCount", &T::itemCount), required("kdf", &T::kdf), required("payload", &T::payload));
};

QV_JSON_RECORD_CODEC(qv::credentials::VaultExport)

template <>
struct qv::json::RecordFields<qv::credentials::ShareEnvelope> {
  using T = qv::credentials::ShareEnvelope;
  static constexpr std::string_view name = "ShareEnvelope";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the record's form says.
  static constexpr size_t array_min_values = 0;
  // An envelope without expiresAt skips the expiry check in accept_share. The toPublicKeyB64 value
  // must match the receiving vault's own key text exactly, so it has to be written back unchanged.
  static constexpr auto fields =
      std::make_tuple(required("shareId", &T::shareId), optional("scenario", &T::scenario),
                      required("fromUser", &T::fromUser), required("toPublicKeyB64", &T::toPublicKeyB64),
                      required("kind", &T::kind), required("name", &T::name), omit_empty("uris", &T::uris),
                      required("sealedItemKey", &T::sealedItemKey), required("secret", &T::secret),
                      required("createdAt", &T::createdAt), optional("expiresAt", &T::expiresAt));
};

QV_JSON_RECORD_CODEC(qv::credentials::ShareEnvelope)
