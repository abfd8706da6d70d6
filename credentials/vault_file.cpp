#include "credentials/vault_file.hpp"

namespace qv::credentials {

UnlockMethodInfo UnlockMethodInfo::of(const UnlockMethod& method) {
  return {method.id, method.kind, method.label, method.params, method.created_at, method.last_used_at};
}

void Payload::record(std::string action, std::optional<std::string> detail, const Clock& clock) {
  audit.push_back(AuditEntry{now_rfc3339(clock), std::move(action), std::move(detail)});
  if (audit.size() > kAuditLogLimit) {
    audit.erase(audit.begin(), audit.begin() + static_cast<std::ptrdiff_t>(audit.size() - kAuditLogLimit));
  }
}

Result<Sealed> seal_payload(const SecretKey& user_key, const Payload& payload) {
  std::string text = json::to_json(payload);
  SecretKey key = user_key.derive_subkey(kLabelPayload);
  auto sealed = seal(key, text);
  wipe_string(text);
  return sealed;
}

Result<Payload> open_payload(const SecretKey& user_key, const Sealed& sealed) {
  SecretKey key = user_key.derive_subkey(kLabelPayload);
  auto plain = open(key, sealed);
  if (!plain) return fail(std::move(plain.error()));
  return with_context(json::from_json<Payload>(plain->view()), "parse vault payload");
}

std::string serialize_vault_file(const VaultFile& file) { return json::to_json_pretty(file); }

Result<VaultFile> parse_vault_file(std::string_view text) { return json::from_json<VaultFile>(text); }

}  // namespace qv::credentials
