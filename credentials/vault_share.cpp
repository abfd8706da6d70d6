// Moving credentials between vaults: one item sealed to another vault's public key, or the whole
// contents sealed under a passphrase.
#include "credentials/vault.hpp"
#include "credentials/vault_storage.hpp"

namespace qv::credentials {

namespace {

// The plain contents of a backup.
struct PlainExport {
  ScopedSecrets envs;
  std::vector<PlainItem> items;
  std::vector<std::string> folders;
};

// A backup comes from outside: its key derivation may only ask for what a real export could have
// used, or a single upload could hold gigabytes of memory and minutes of CPU.
constexpr uint32_t kMaxImportPasses = 10;

// The limits are inclusive: 10 passes are accepted and 11 refused. A salt that is not valid base64
// or whose decoded length is out of range is refused too.
bool importable_kdf(const KdfParams& kdf) {
  if (kdf.m_cost > kMaxKdfMemoryKib || kdf.t_cost > kMaxImportPasses || kdf.p_cost > kMaxKdfLanes)
    return false;
  auto salt = base64_decode(kdf.salt_b64);
  return salt && salt->size() >= kMinSaltBytes && salt->size() <= kMaxSaltBytes;
}

// Counts the bytes that are not UTF-8 continuation bytes, whose top two bits are 10. "é" is stored
// as C3 A9 and counts as one.
size_t code_points(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace
}  // namespace qv::credentials

// The namespace is closed above because a specialization of a qv::json template cannot be declared
// inside qv::credentials. It must also come before export_vault and import_vault, which convert
// PlainExport to and from JSON.
template <>
struct qv::json::RecordFields<qv::credentials::PlainExport> {
  using T = qv::credentials::PlainExport;
  static constexpr std::string_view name = "PlainExport";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the record's form says.
  static constexpr size_t array_min_values = 0;
  // Each part is defaulted, so a backup lacking one of them reads as having none of that kind.
  static constexpr auto fields = std::make_tuple(defaulted("envs", &T::envs), defaulted("items", &T::items),
                                                 defaulted("folders", &T::folders));
};

namespace qv::credentials {

Result<ShareEnvelope> Vault::create_share(std::string_view item_id, std::string_view recipient_public_b64,
                                          std::string_view from_user, std::optional<std::string> scenario,
                                          std::optional<std::string> expires_at) {
  // The secret itself is never opened here. Only the item key is unwrapped and sealed again to the
  // recipient, and the sealed secret is copied as it stands. The scenario and expires_at arguments
  // are moved from inside this callback, so it must run only once.
  auto envelope = read_unlocked([&](const Unlocked& u) -> Result<ShareEnvelope> {
    const VaultItem* item = nullptr;
    for (const auto& i : u.payload.items) {
      if (i.id == item_id) {
        item = &i;
        break;
      }
    }
    if (!item) return fail("item not found: {}", item_id);
    auto item_key = unwrap_key(u.user_key, item->wrappedItemKey);
    if (!item_key) return fail(std::move(item_key.error()));
    auto sealed_key = seal_to_public(recipient_public_b64, item_key->bytes());
    if (!sealed_key) return fail(std::move(sealed_key.error()));
    return ShareEnvelope{random_uuid(),
                         std::move(scenario),
                         std::string(from_user),
                         std::string(recipient_public_b64),
                         item->kind,
                         item->name,
                         item->uris,
                         std::move(*sealed_key),
                         item->secret,
                         now_rfc3339(clock()),
                         std::move(expires_at)};
  });
  if (!envelope) return envelope;
  auto recorded = mutate([&](Payload& p) -> Status {
    p.record("share.created", envelope->name, clock());
    return {};
  });
  // If the audit entry cannot be written the envelope is withheld, so a caller never receives a
  // share the log does not show.
  if (!recorded) return fail(std::move(recorded.error()));
  return envelope;
}

Result<std::string> Vault::accept_share(const ShareEnvelope& envelope) {
  // An envelope without an expiry has no time limit, but an expiry that cannot be parsed is an
  // error and not treated as missing.
  if (envelope.expiresAt) {
    auto expiry = parse_rfc3339(*envelope.expiresAt);
    if (!expiry) {
      return fail(
          Error(fmt::format("not an RFC 3339 time: {}", *envelope.expiresAt)).context("parse share expiry"));
    }
    // The comparison is strict, so a share is still accepted at the exact moment of its expiry.
    if (clock().now() > *expiry) return fail("this share expired at {}", *envelope.expiresAt);
  }
  auto file = read_vault_file(path_);
  if (!file) return fail(std::move(file.error()));
  // Compares the key text before any key is opened, so a share meant for another vault gets a
  // clear message instead of a decryption error.
  if (envelope.toPublicKeyB64 != file->public_key_b64)
    return fail("this share is addressed to a different vault");
  auto user = user_key();
  if (!user) return fail(std::move(user.error()));
  // The keys open in a chain: the user key opens the vault's private key, the private key opens
  // the shared item key, and that opens the secret. Each link is checked before the next uses it.
  auto private_plain = open(*user, file->wrapped_private_key);
  if (!private_plain) return fail(std::move(private_plain.error()).context("unwrap vault private key"));
  auto private_key = SecretKey::from_bytes(private_plain->bytes(), "vault private key has wrong length");
  if (!private_key) return fail(std::move(private_key.error()));
  const KeyPair pair = KeyPair::from_private(*private_key);
  auto item_plain = open_from_private(pair, envelope.sealedItemKey);
  if (!item_plain) return fail(std::move(item_plain.error()).context("unseal shared item key"));
  auto item_key = SecretKey::from_bytes(item_plain->bytes(), "shared item key has wrong length");
  if (!item_key) return fail(std::move(item_key.error()));
  // Open and read the secret now: an envelope whose secret is damaged is refused here, instead of
  // landing in the vault as an item that can never be opened.
  auto secret_plain = open(*item_key, envelope.secret);
  if (!secret_plain) return fail(std::move(secret_plain.error()).context("open shared item secret"));
  if (auto parsed = json::from_json<ItemSecret>(secret_plain->view()); !parsed) {
    return fail(std::move(parsed.error()).context("parse shared item secret"));
  }
  // The item key is wrapped under this vault's user key, which lets envelope.secret be stored as
  // received without sealing it again.
  auto wrapped = wrap_key(*user, *item_key);
  if (!wrapped) return fail(std::move(wrapped.error()));
  const std::string now = now_rfc3339(clock());
  // The sender's id, scope and folder do not come along: the item gets a new id, starts in the
  // global scope without a folder, and keeps the sender in sharedFrom.
  VaultItem item{random_uuid(),       envelope.kind,   envelope.name, Scope::global(),
                 std::nullopt,        envelope.uris,   false,         envelope.fromUser,
                 std::move(*wrapped), envelope.secret, now,           now};
  const std::string id = item.id;
  auto done = mutate([&](Payload& p) -> Status {
    p.items.push_back(item);
    p.record("share.accepted", fmt::format("{} from {}", envelope.name, envelope.fromUser), clock());
    return {};
  });
  if (!done) return fail(std::move(done.error()));
  return id;
}

Result<VaultExport> Vault::export_vault(std::string_view passphrase) {
  // The length is in code points, not bytes: four "é" take eight bytes but are refused, while
  // eight of them pass.
  if (code_points(passphrase) < 8) return fail("export passphrase must be at least 8 characters");
  auto plain = read_unlocked([&](const Unlocked& u) -> Result<PlainExport> {
    PlainExport out{u.payload.envs, {}, u.payload.folders};
    // Every secret is opened in turn, and one failure ends the export, so a backup is never
    // missing items without notice.
    for (const auto& item : u.payload.items) {
      auto item_key = unwrap_key(u.user_key, item.wrappedItemKey);
      if (!item_key) return fail(std::move(item_key.error()));
      auto opened = open(*item_key, item.secret);
      if (!opened) return fail(std::move(opened.error()));
      auto secret = json::from_json<ItemSecret>(opened->view());
      if (!secret) return fail(std::move(secret.error()).context("parse item secret for export"));
      out.items.push_back(PlainItem{item.kind, item.name, item.scope, item.folder, item.uris, item.favorite,
                                    std::move(*secret), item.createdAt, item.updatedAt});
    }
    return out;
  });
  if (!plain) return fail(std::move(plain.error()));
  // A fresh salt gives each export a different key even when the passphrase is the same. These
  // parameters travel in the export, since import_vault must derive the same key from them.
  const KdfParams kdf = options_.password_kdf.with_fresh_salt();
  auto key = kdf.derive(passphrase);
  if (!key) return fail(std::move(key.error()));
  std::string text = json::to_json(*plain);
  // The import side has to use the same label, or it derives a different subkey and cannot open
  // the payload.
  auto sealed = seal(key->derive_subkey(kLabelExport), text);
  // The text holds every secret unencrypted, so it is wiped before the result of sealing is
  // checked and on both paths.
  wipe_string(text);
  if (!sealed) return fail(std::move(sealed.error()));
  auto recorded = mutate([&](Payload& p) -> Status {
    p.record("vault.exported", std::nullopt, clock());
    return {};
  });
  if (!recorded) return fail(std::move(recorded.error()));
  // The 1 is the highest version import_vault accepts, so the two must be raised together.
  return VaultExport{
      std::string(kVaultExportFormat), 1, now_rfc3339(clock()), plain->items.size(), kdf, std::move(*sealed)};
}

Result<ImportCounts> Vault::import_vault(const VaultExport& backup, std::string_view passphrase) {
  if (backup.format != kVaultExportFormat) return fail("not a Quorvessan vault export");
  if (backup.version > 1) {
    return fail("this backup was written by a newer version ({}); upgrade before restoring", backup.version);
  }
  // Has to come before derive, which would spend the memory and passes the backup asks for.
  if (!importable_kdf(backup.kdf)) return fail("unsupported key-derivation parameters");
  auto key = backup.kdf.derive(passphrase);
  if (!key) return fail(std::move(key.error()));
  auto opened = open(key->derive_subkey(kLabelExport), backup.payload);
  // A wrong passphrase shows up here, because derive yields a key for it all the same.
  if (!opened)
    return fail(std::move(opened.error()).context("could not decrypt the backup with that passphrase"));
  auto plain = json::from_json<PlainExport>(opened->view());
  if (!plain) return fail(std::move(plain.error()).context("parse backup contents"));

  auto user = user_key();
  if (!user) return fail(std::move(user.error()));
  // Every item is sealed before the write cycle, and the cycle adds them all with the secrets and
  // folders at once: a failure anywhere leaves the vault exactly as it was.
  std::vector<VaultItem> items;
  for (const auto& p : plain->items) {
    // Each entry gets a new id and a new item key. Nothing is matched against items already
    // present, so restoring a backup twice gives two copies of each.
    auto sealed =
        seal_new_item(NewItem{p.kind, p.name, p.scope, p.folder, p.uris, p.favorite, p.secret}, *user);
    if (!sealed) return fail(std::move(sealed.error()));
    items.push_back(std::move(*sealed));
  }
  ImportCounts counts;
  auto done = mutate([&](Payload& p) -> Status {
    // Starting from zero keeps the totals right even if this callback is run more than once.
    counts = {};
    for (const auto& item : items) {
      p.items.push_back(item);
      p.record("item.created", item.name, clock());
      ++counts.items;
    }
    for (const auto& [scope, names] : plain->envs) {
      auto& mine = p.envs[scope];
      for (const auto& [name, value] : names) {
        // A variable already in the vault keeps its value and is not counted. If the vault has A
        // and the backup brings A and B to the same scope, only B is added and the count is 1.
        if (mine.try_emplace(name, value).second) ++counts.variables;
      }
    }
    for (const auto& folder : plain->folders) {
      // A folder already known is not added again, which also removes duplicates within the backup
      // itself.
      if (std::find(p.folders.begin(), p.folders.end(), folder) == p.folders.end())
        p.folders.push_back(folder);
    }
    p.record("vault.imported", fmt::format("{} items, {} variables", counts.items, counts.variables),
             clock());
    return {};
  });
  if (!done) return fail(std::move(done.error()));
  return counts;
}

}  // namespace qv::credentials
