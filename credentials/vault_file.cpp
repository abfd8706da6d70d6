/*
 * Converts a vault between its in-memory form and its stored text, in two separate layers.
 * seal_payload and open_payload handle the sealed contents under a sub-key of the user key, while
 * serialize_vault_file and parse_vault_file handle the outer JSON and leave the sealed parts as
 * they are. To save, seal the payload and put it in the VaultFile before serializing; to load,
 * parse first and then open.
 */
#include "credentials/vault_file.hpp"

#include <algorithm>

namespace qv::credentials {

UnlockMethodInfo UnlockMethodInfo::of(const UnlockMethod& method) {
  // Filled by position, so the order must follow the members of UnlockMethodInfo; several are
  // strings, and a swap would still compile.
  return {method.id, method.kind, method.label, method.params, method.created_at, method.last_used_at};
}

namespace {

// Who opened the vault, how it can be opened, and what left it: an import of many items must not
// push these out of the log.
bool security_event(std::string_view action) {
  // The dot is part of each prefix: "vault.x" counts, "vaults.x" does not.
  return action.starts_with("vault.") || action.starts_with("unlock-method.") || action.starts_with("share.");
}

}  // namespace

void Payload::record(std::string action, std::optional<std::string> detail, const Clock& clock) {
  audit.push_back(AuditEntry{now_rfc3339(clock), std::move(action), std::move(detail)});
  // Usually removes one entry, but a longer log that was read in is trimmed to the limit as well.
  // If 500 security events are present and a routine entry is added, that new entry is the first
  // routine one found and goes at once.
  while (audit.size() > kAuditLogLimit) {
    // The oldest routine entry goes first; only a log of security events alone loses its oldest.
    auto oldest = std::find_if(audit.begin(), audit.end(),
                               [](const AuditEntry& e) { return !security_event(e.action); });
    audit.erase(oldest != audit.end() ? oldest : audit.begin());
  }
}

Result<Sealed> seal_payload(const SecretKey& user_key, const Payload& payload) {
  std::string text = json::to_json(payload);
  SecretKey key = user_key.derive_subkey(kLabelPayload);
  auto sealed = seal(key, text);
  // Runs whether or not sealing succeeded, so keep early returns out of the lines above; the JSON
  // holds the secrets in plain.
  wipe_string(text);
  return sealed;
}

Result<Payload> open_payload(const SecretKey& user_key, const Sealed& sealed) {
  SecretKey key = user_key.derive_subkey(kLabelPayload);
  auto plain = open(key, sealed);
  if (!plain) return fail(std::move(plain.error()));
  // view() points into `plain`, which lives until parsing is done and is then wiped. A failed
  // opening returns above without the parse context, so the two causes stay apart.
  return with_context(json::from_json<Payload>(plain->view()), "parse vault payload");
}

std::string serialize_vault_file(const VaultFile& file) {
  // Seals nothing itself: the text carries whatever `payload` was last set to.
  return json::to_json_pretty(file);
}

Result<VaultFile> parse_vault_file(std::string_view text) {
  return json::from_json<VaultFile>(text);
}

}  // namespace qv::credentials

template <>
struct qv::json::RecordFields<qv::credentials::UnlockMethod> {
  using T = qv::credentials::UnlockMethod;
  static constexpr std::string_view name = "UnlockMethod";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the record's form says.
  static constexpr size_t array_min_values = 0;
  // The snake_case names are the main ones; also_reads lists a second, camelCase spelling for
  // input.
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("kind", &T::kind), required("label", &T::label),
                      also_reads(required("wrapped_user_key", &T::wrapped_user_key), "wrappedUserKey"),
                      optional("kdf", &T::kdf), omit_empty("params", &T::params),
                      also_reads(required("created_at", &T::created_at), "createdAt"),
                      also_reads(optional("last_used_at", &T::last_used_at), "lastUsedAt"));
};

QV_JSON_RECORD_CODEC(qv::credentials::UnlockMethod)

template <>
struct qv::json::RecordFields<qv::credentials::UnlockMethodInfo> {
  using T = qv::credentials::UnlockMethodInfo;
  static constexpr std::string_view name = "UnlockMethodInfo";
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("kind", &T::kind), required("label", &T::label),
                      omit_empty("params", &T::params), required("createdAt", &T::createdAt),
                      optional("lastUsedAt", &T::lastUsedAt));
};

QV_JSON_RECORD_CODEC(qv::credentials::UnlockMethodInfo)

template <>
struct qv::json::RecordFields<qv::credentials::Payload> {
  using T = qv::credentials::Payload;
  static constexpr std::string_view name = "Payload";
  // rest collects members not named here, so a newly named field stops arriving in `unknown`.
  static constexpr auto fields = std::make_tuple(
      omit_empty("secrets", &T::secrets), defaulted("envs", &T::envs), defaulted("items", &T::items),
      defaulted("folders", &T::folders), defaulted("audit", &T::audit), rest(&T::unknown));
};

QV_JSON_RECORD_CODEC(qv::credentials::Payload)

template <>
struct qv::json::RecordFields<qv::credentials::VaultFile> {
  using T = qv::credentials::VaultFile;
  static constexpr std::string_view name = "VaultFile";
  static constexpr auto fields =
      std::make_tuple(required("version", &T::version), required("unlock_methods", &T::unlock_methods),
                      required("public_key_b64", &T::public_key_b64),
                      required("wrapped_private_key", &T::wrapped_private_key),
                      required("payload", &T::payload), rest(&T::unknown));
};

QV_JSON_RECORD_CODEC(qv::credentials::VaultFile)
