/*
 * Creates, opens and rewrites an encrypted vault file in which one random user key seals the
 * payload and the private key, while each unlock method stores its own wrapped copy of that user
 * key. A password, raw key or recovery code yields a key whose subkey unwraps the user key in
 * finish_unlock, and set_unlocked then keeps key and payload in memory. Payload edits go through
 * mutate, which needs that state; edits of unlock methods go through rewrite_file, which needs
 * only the file lock. Where both locks are held together, state_mutex_ is taken before the file
 * lock.
 */
#include "credentials/vault.hpp"

#include "common/logging.hpp"
#include "credentials/recovery_code.hpp"
#include "credentials/vault_storage.hpp"

namespace qv::credentials {

namespace fs = std::filesystem;

namespace {

// The function-local static is built on the first call, and C++ makes that initialisation
// thread-safe.
const std::shared_ptr<spdlog::logger>& vault_log() {
  static const auto logger = qv::logger("quorvessan_world::credentials");
  return logger;
}

// The result points into file.unlock_methods, so it is valid only while that VaultFile lives and
// its vector is not changed. Null means no method has the id.
const UnlockMethod* find_method(const VaultFile& file, std::string_view id) {
  for (const auto& m : file.unlock_methods) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// Whether the stored public key belongs to the sealed private key: a file whose public key was
// swapped would have shares sealed to someone else's vault.
Status check_key_pair(const VaultFile& file, const SecretKey& user_key) {
  auto private_key = unwrap_key(user_key, file.wrapped_private_key);
  if (!private_key) return fail(std::move(private_key.error()).context("unwrap vault private key"));
  // The public key is recomputed from the unwrapped private key and compared as Base64 text, so
  // the stored text must match exactly.
  if (KeyPair::from_private(*private_key).public_key_b64() != file.public_key_b64) {
    return fail("vault public key does not match its private key; the file was modified");
  }
  return {};
}

// Moves the flat secrets of older files into the global scope; a name already there keeps its value.
void fold_legacy_secrets(Payload& payload) {
  if (payload.secrets.empty()) return;
  // operator[] creates the global scope when the file has none yet.
  auto& global = payload.envs[Scope::global()];
  // try_emplace leaves its argument unmoved when the name exists. With a flat A=1, B=2 and a
  // global A=9, the global scope ends as A=9, B=2, and the clear below drops the old A=1.
  for (auto& [name, value] : payload.secrets) global.try_emplace(name, std::move(value));
  payload.secrets.clear();
}

}  // namespace

// The lock is looked up from the member path_, not from the moved-from parameter, so path_ has to
// stay declared before file_lock_ in the class.
Vault::Vault(fs::path path, VaultOptions options)
    : path_(std::move(path)), options_(std::move(options)), file_lock_(vault_file_lock(path_)) {}

Vault::~Vault() {
  lock();
}

bool Vault::exists() const {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink at the path counts as existing and
  // init refuses it. A status that cannot be determined counts as not existing.
  return fs::exists(fs::symlink_status(path_, ec));
}

Result<std::string> Vault::init(std::string_view master_password) {
  if (exists()) return fail("Vault file already exists at \"{}\"", path_.string());
  if (master_password.empty()) return fail("master password must not be empty");

  // These parameters, salt included, are stored with the password method below; unlock needs the
  // same ones to derive the same key again.
  const KdfParams params = options_.password_kdf.with_fresh_salt();
  auto kek = params.derive(master_password);
  if (!kek) return fail(std::move(kek.error()));
  // The user key is random and not derived from the password. That is why a password change or a
  // new unlock method only has to wrap this key again and can leave the payload as it is.
  SecretKey user_key = SecretKey::random();
  const KeyPair pair = KeyPair::generate();
  const std::string now = now_rfc3339(clock());
  const std::string code = recovery::generate();
  auto recovery_kek = recovery::derive_key(code);
  if (!recovery_kek) return fail(std::move(recovery_kek.error()));

  Payload payload;
  payload.record("vault.created", std::nullopt, clock());

  // Both wraps hold the same user key under different wrapping keys, so the password and the
  // recovery code each open the vault alone. The label here must be the one the unlock functions
  // use, or the derived subkey would differ.
  auto password_wrap = wrap_key(kek->derive_subkey(kLabelUserKeyWrap), user_key);
  auto recovery_wrap = wrap_key(recovery_kek->derive_subkey(kLabelUserKeyWrap), user_key);
  auto wrapped_private = wrap_key(user_key, pair.private_key);
  auto sealed_payload = seal_payload(user_key, payload);
  // Nothing has been written yet, so a failure of any of the four leaves no file behind.
  for (auto* r : {&password_wrap, &recovery_wrap, &wrapped_private, &sealed_payload}) {
    if (!*r) return fail(std::move(r->error()));
  }

  VaultFile file;
  file.unlock_methods.push_back(UnlockMethod{"master-password",
                                             UnlockKind::MasterPassword,
                                             "Master password",
                                             std::move(*password_wrap),
                                             params,
                                             {},
                                             now,
                                             std::nullopt});
  file.unlock_methods.push_back(UnlockMethod{random_uuid(),
                                             UnlockKind::RecoveryKey,
                                             "Recovery code",
                                             std::move(*recovery_wrap),
                                             std::nullopt,
                                             {},
                                             now,
                                             std::nullopt});
  file.public_key_b64 = pair.public_key_b64();
  file.wrapped_private_key = std::move(*wrapped_private);
  file.payload = std::move(*sealed_payload);
  {
    // This block ends before set_unlocked takes state_mutex_. mutate takes the two locks in the
    // opposite order, so holding the file lock across that call could deadlock.
    std::lock_guard file_guard(*file_lock_);
    // The existence check above and this write are separate steps; the create-only rename settles a
    // race between two creators of the same path.
    if (auto written = write_atomic(path_, serialize_vault_file(file), WriteMode::CreateOnly); !written) {
      return fail(std::move(written.error()));
    }
  }
  set_unlocked(std::move(payload), std::move(user_key));
  return code;
}

Status Vault::check_file() const {
  // A path with no file is a success here, as there is nothing to refuse.
  if (!exists()) return {};
  auto bytes = read_vault_bytes(path_);
  if (!bytes) return fail(std::move(bytes.error()));
  if (auto damage = vault_file_damage(*bytes)) return fail(damaged_vault(path_, damage->what));
  // A record this build cannot read is no wrong password either: said before anything asks for one.
  if (auto file = parse_vault_file(*bytes); file && file->version != 2 && file->version != 3) {
    return fail(unsupported_vault_format(file->version));
  }
  return {};
}

void Vault::set_unlocked(Payload payload, SecretKey user_key) {
  std::unique_lock guard(state_mutex_);
  // The old key is wiped explicitly before emplace replaces the state, as happens when an already
  // unlocked vault is unlocked again.
  if (unlocked_) unlocked_->user_key.clear();
  unlocked_.emplace(Unlocked{std::move(payload), std::move(user_key)});
}

Status Vault::unlock(std::string_view master_password) {
  auto bytes = read_vault_bytes(path_);
  if (!bytes) return fail(std::move(bytes.error()));
  auto file = parse_vault_file(*bytes);
  if (!file) {
    // No password opens what is damaged: said so, not taken for a wrong password. Bytes too few for
    // a format-1 file are the format-1 reader's to refuse.
    if (auto damage = vault_file_damage(*bytes); damage && damage->kind != VaultFileDamage::Kind::TooShort) {
      return fail(damaged_vault(path_, damage->what));
    }
    // Anything else that is not a vault record may be a format-1 file; the migration decides.
    Result<MigratedVault> migrated = [&]() -> Result<MigratedVault> {
      std::lock_guard file_guard(*file_lock_);
      return migrate_v1(path_, *bytes, master_password, options_.password_kdf, clock());
    }();
    if (!migrated) return fail(std::move(migrated.error()));
    set_unlocked(std::move(migrated->payload), std::move(migrated->user_key));
    return {};
  }
  if (file->version != 2 && file->version != 3) {
    return fail(unsupported_vault_format(file->version));
  }
  const UnlockMethod* method = nullptr;
  // The first master-password method in file order is the one used; change_master_password picks
  // its method the same way, so the two agree.
  for (const auto& m : file->unlock_methods) {
    if (m.kind == UnlockKind::MasterPassword) {
      method = &m;
      break;
    }
  }
  if (!method) return fail("this vault has no master password; use a passkey or recovery code");
  if (!method->kdf) return fail("master-password unlock method is missing its KDF parameters");
  // Derivation uses the costs and salt stored with the method, not those in options_, so a file
  // opens whatever the current options are.
  auto kek = method->kdf->derive(master_password);
  if (!kek) return fail(std::move(kek.error()));
  return finish_unlock(*file, method->id, kek->derive_subkey(kLabelUserKeyWrap));
}

Status Vault::unlock_with_key(std::string_view method_id, const SecretKey& key) {
  auto file = read_vault_file(path_);
  if (!file) return fail(std::move(file.error()));
  const UnlockMethod* method = find_method(*file, method_id);
  if (!method) return fail("unknown unlock method");
  // A password method's wrapping key comes from its KDF parameters, which a raw key bypasses, so
  // that kind is turned away with its own message.
  if (method->kind == UnlockKind::MasterPassword)
    return fail("this unlock method expects a password, not a key");
  return finish_unlock(*file, method->id, key.derive_subkey(kLabelUserKeyWrap));
}

Status Vault::unlock_with_recovery_code(std::string_view code) {
  auto kek = recovery::derive_key(code);
  if (!kek) return fail(std::move(kek.error()));
  // The code is derived once, before the file is read, and the same wrapping key is tried on every
  // recovery method.
  const SecretKey wrap = kek->derive_subkey(kLabelUserKeyWrap);
  auto file = read_vault_file(path_);
  if (!file) return fail(std::move(file.error()));
  for (const auto& m : file->unlock_methods) {
    // A successful unwrap is the test for a match. The key it yields is dropped here, and
    // finish_unlock unwraps it again by method id.
    if (m.kind == UnlockKind::RecoveryKey && unwrap_key(wrap, m.wrapped_user_key)) {
      return finish_unlock(*file, m.id, wrap);
    }
  }
  return fail("that recovery code does not open this vault");
}

// Shared last stage of the unlock paths for current formats. Unwrapping, the key-pair check and
// opening the payload all come before set_unlocked, so a failure in any of them leaves the earlier
// state in place.
Status Vault::finish_unlock(const VaultFile& file, std::string_view method_id, const SecretKey& wrap_key) {
  const UnlockMethod* method = find_method(file, method_id);
  if (!method) return fail("unknown unlock method");
  auto user_key = unwrap_key(wrap_key, method->wrapped_user_key);
  if (!user_key) return fail(std::move(user_key.error()));
  if (auto pair = check_key_pair(file, *user_key); !pair) return pair;
  auto payload = open_payload(*user_key, file.payload);
  if (!payload) return fail(std::move(payload.error()));
  fold_legacy_secrets(*payload);
  const std::string label = method->label;
  const std::string id(method_id);
  set_unlocked(std::move(*payload), std::move(*user_key));

  // The vault is already open at this point, and mutate needs it to be, since it works with the
  // user key held in memory.
  Status recorded = mutate([&](Payload& p) -> Status {
    p.record("vault.unlocked", label, clock());
    return {};
  });
  if (recorded) {
    // last_used_at lies outside the sealed payload, so it takes a second write. It cannot be set
    // from inside the mutate callback, which runs with the non-recursive file mutex already held.
    recorded = rewrite_file([&](VaultFile& f) -> Status {
      for (auto& m : f.unlock_methods) {
        if (m.id == id) m.last_used_at = now_rfc3339(clock());
      }
      return {};
    });
  }
  // Failing to record the unlock is only logged: a vault whose file can be read but not written
  // still opens.
  if (!recorded) vault_log()->debug("could not record vault unlock error=\"{}\"", recorded.error().joined());
  return {};
}

void Vault::lock() {
  // The exclusive lock waits for running readers and write cycles, so the state does not vanish
  // beneath them. Calling this on a locked vault does nothing.
  std::unique_lock guard(state_mutex_);
  if (unlocked_) {
    unlocked_->user_key.clear();
    unlocked_.reset();
  }
}

bool Vault::is_unlocked() const {
  std::shared_lock guard(state_mutex_);
  return unlocked_.has_value();
}

Result<SecretKey> Vault::user_key() const {
  return read_unlocked([](const Unlocked& u) -> Result<SecretKey> { return u.user_key; });
}

Result<std::string> Vault::public_key_b64() const {
  // Read from the file and not from memory, so it also works while the vault is locked.
  auto file = read_vault_file(path_);
  if (!file) return fail(std::move(file.error()));
  return file->public_key_b64;
}

Result<std::vector<UnlockMethodInfo>> Vault::unlock_methods() const {
  auto file = read_vault_file(path_);
  if (!file) return fail(std::move(file.error()));
  std::vector<UnlockMethodInfo> out;
  for (const auto& m : file->unlock_methods) out.push_back(UnlockMethodInfo::of(m));
  return out;
}

// Neither checks nor changes the unlocked state; a caller that requires an open vault must test
// that itself. `edit` runs at most once, with the file mutex held, so it must not call mutate or
// rewrite_file. Its error returns before anything is written.
Status Vault::rewrite_file(const std::function<Status(VaultFile&)>& edit) {
  std::lock_guard file_guard(*file_lock_);
  auto file = read_vault_file(path_);
  if (!file) return fail(std::move(file.error()));
  if (auto edited = edit(*file); !edited) return edited;
  return write_vault_file(path_, *file);
}

Status Vault::mutate(const Change& change) {
  // Held exclusively for the whole cycle, so `change` must not call methods that take
  // state_mutex_, such as user_key() or is_unlocked(); that would deadlock.
  std::unique_lock guard(state_mutex_);
  if (!unlocked_) return fail(std::string(kVaultLocked));
  std::lock_guard file_guard(*file_lock_);
  auto file = read_vault_file_any_version(path_);
  if (!file) return fail(std::move(file.error()));
  // The change applies to the payload as the file holds it now, not to this object's copy alone, so
  // a change written meanwhile through another Vault object of the same file is kept.
  auto current = open_payload(unlocked_->user_key, file->payload);
  if (!current) return fail(std::move(current.error()));
  fold_legacy_secrets(*current);
  if (auto changed = change(*current); !changed) return changed;
  auto sealed = seal_payload(unlocked_->user_key, *current);
  if (!sealed) return fail(std::move(sealed.error()));
  file->payload = std::move(*sealed);
  if (auto written = write_vault_file(path_, *file); !written) return written;
  // Memory takes over the whole payload just written, including what others added. If a second
  // Vault object stored item B after this one was unlocked, a change here that adds C leaves both
  // B and C in file and memory.
  unlocked_->payload = std::move(*current);
  return {};
}

Status Vault::change_master_password(std::string_view current, std::string_view replacement) {
  if (replacement.empty()) return fail("master password must not be empty");
  // Unlocking is how the current password is proved, so a vault that was locked stays unlocked
  // after this call, even if a later step fails.
  if (auto unlocked = unlock(current); !unlocked) {
    return fail(std::move(unlocked.error()).context("current master password is incorrect"));
  }
  auto user = user_key();
  if (!user) return fail(std::move(user.error()));
  // The derivation runs before the file lock is taken; only the read-change-write holds it.
  KdfParams params = options_.password_kdf.with_fresh_salt();
  // The existing method's costs are kept and only its salt is renewed; the costs in options_ serve
  // when the file cannot be read or the method has no KDF parameters.
  if (auto file = read_vault_file(path_)) {
    for (const auto& m : file->unlock_methods) {
      if (m.kind == UnlockKind::MasterPassword) {
        if (m.kdf) params = m.kdf->with_fresh_salt();
        break;
      }
    }
  }
  auto kek = params.derive(replacement);
  if (!kek) return fail(std::move(kek.error()));
  auto wrapped = wrap_key(kek->derive_subkey(kLabelUserKeyWrap), *user);
  if (!wrapped) return fail(std::move(wrapped.error()));
  auto rewritten = rewrite_file([&](VaultFile& f) -> Status {
    for (auto& m : f.unlock_methods) {
      if (m.kind == UnlockKind::MasterPassword) {
        // The wrapped key and the parameters must be written together: the new wrap opens only
        // with the key that these costs and this salt derive.
        m.wrapped_user_key = *wrapped;
        m.kdf = params;
        return {};
      }
    }
    return fail("vault has no master-password unlock method");
  });
  if (!rewritten) return rewritten;
  // The new password already stands in the file here, so an error from this step concerns the
  // audit entry and not the password.
  return mutate([&](Payload& p) -> Status {
    p.record("vault.password-changed", std::nullopt, clock());
    return {};
  });
}

Result<std::string> Vault::add_key_unlock_method(UnlockKind kind, std::string label, const SecretKey& key,
                                                 std::map<std::string, std::string> params) {
  if (kind == UnlockKind::MasterPassword) {
    return fail("MasterPassword is a password method; it cannot be added from a raw key");
  }
  // An empty label and one of white space alone both give npos. A label such as " Key" passes and
  // is stored untrimmed.
  if (label.find_first_not_of(" \t\n\r\f\v") == std::string::npos)
    return fail("unlock method label must not be empty");
  auto user = user_key();
  if (!user) return fail(std::move(user.error()));
  const std::string id = random_uuid();
  auto wrapped = wrap_key(key.derive_subkey(kLabelUserKeyWrap), *user);
  if (!wrapped) return fail(std::move(wrapped.error()));
  auto rewritten = rewrite_file([&](VaultFile& f) -> Status {
    // Moving the captured values out is fine because rewrite_file calls its edit no more than
    // once.
    f.unlock_methods.push_back(UnlockMethod{id, kind, label, std::move(*wrapped), std::nullopt,
                                            std::move(params), now_rfc3339(clock()), std::nullopt});
    return {};
  });
  if (!rewritten) return fail(std::move(rewritten.error()));
  auto recorded = mutate([&](Payload& p) -> Status {
    p.record("unlock-method.added", label, clock());
    return {};
  });
  if (!recorded) return fail(std::move(recorded.error()));
  return id;
}

Result<std::string> Vault::add_recovery_code() {
  std::string code = recovery::generate();
  auto kek = recovery::derive_key(code);
  if (!kek) return fail(std::move(kek.error()));
  // The code goes back to the caller only after its method is in the file. Each call adds a method
  // with a fresh id, so earlier recovery codes keep working.
  auto added = add_key_unlock_method(UnlockKind::RecoveryKey, "Recovery code", *kek, {});
  if (!added) return fail(std::move(added.error()));
  return code;
}

Status Vault::remove_unlock_method(std::string_view id) {
  // rewrite_file needs no key, so without this test a method could be removed from a locked vault.
  if (!is_unlocked()) return fail("vault is locked");
  std::string label;
  auto rewritten = rewrite_file([&](VaultFile& f) -> Status {
    // Counted on the file as read under the lock. If two callers each remove one of two methods,
    // the second finds a single method left and is refused. The count includes every kind, so the
    // master password may go while another method remains.
    if (f.unlock_methods.size() < 2)
      return fail("this is the only way into the vault; add another before removing it");
    for (auto it = f.unlock_methods.begin(); it != f.unlock_methods.end(); ++it) {
      if (it->id == id) {
        // Copied before the erase destroys the element, because the audit entry below still needs
        // it.
        label = it->label;
        f.unlock_methods.erase(it);
        return {};
      }
    }
    return fail("unlock method not found: {}", id);
  });
  if (!rewritten) return rewritten;
  return mutate([&](Payload& p) -> Status {
    p.record("unlock-method.removed", label, clock());
    return {};
  });
}

}  // namespace qv::credentials
