#include "credentials/vault_storage.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "common/files.hpp"
#include "common/logging.hpp"

namespace qv::credentials {

namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& storage_log() {
  static const auto logger = qv::logger("quorvessan_world::credentials");
  return logger;
}

// The path as a quoted string with escapes, the way error messages show paths.
std::string quoted(const fs::path& p) {
  std::string out = "\"";
  for (char c : p.string()) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

tl::unexpected<Error> system_fail(int err, std::string outer) {
  return fail(Error(fmt::format("{} (os error {})", std::strerror(err), err)).context(std::move(outer)));
}

}  // namespace

Result<std::string> read_vault_bytes(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return system_fail(bytes.error().code, fmt::format("read vault file {}", quoted(path)));
  return std::move(*bytes);
}

Status write_atomic(const fs::path& path, std::string_view bytes, WriteMode mode) {
  if (path.empty() || path.relative_path().empty()) return fail("vault path has no parent directory");
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(Error(fmt::format("{} (os error {})", ec.message(), ec.value())).context("create vault directory"));
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return fail("vault path has no file name");

  // The temporary name comes from the vault's own random source, which tests can fix.
  auto written = write_file_atomic(
      path, bytes, {.mode = 0600, .create_only = mode == WriteMode::CreateOnly, .temp_tag = random_uuid()});
  if (written) return {};
  const FileError& e = written.error();
  if (e.action == "set mode of") return system_fail(e.code, "restrict vault file permissions to 0600");
  if (e.action == "rename onto") {
    if (mode == WriteMode::CreateOnly && e.code == EEXIST) {
      return fail("Vault file already exists at {}", quoted(path));
    }
    return system_fail(e.code, fmt::format("replace vault file {}", quoted(path)));
  }
  if (e.action == "open folder" || e.action == "sync folder") {
    return system_fail(e.code, fmt::format("sync vault directory {}", quoted(e.path)));
  }
  return system_fail(e.code, fmt::format("write temporary vault {}", quoted(e.path)));
}

Result<VaultFile> read_vault_file_any_version(const fs::path& path) {
  auto text = read_vault_bytes(path);
  if (!text) return fail(std::move(text.error()));
  return with_context(parse_vault_file(*text), "parse vault file");
}

Result<VaultFile> read_vault_file(const fs::path& path) {
  auto file = read_vault_file_any_version(path);
  if (!file) return file;
  if (file->version != 2 && file->version != 3) {
    return fail("unsupported vault format version {} (this build understands [2, 3])", file->version);
  }
  return file;
}

fs::path upgrade_backup_path(const fs::path& path, uint32_t version) {
  fs::path backup = path;
  backup.replace_extension(fmt::format("v{}.bak", version));
  return backup;
}

void back_up_before_upgrade(const fs::path& path, uint32_t version_read) {
  if (version_read >= kVaultFormatVersion) return;
  const fs::path backup = upgrade_backup_path(path, version_read);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(backup, ec))) return;
  fs::copy_file(path, backup, fs::copy_options::none, ec);
  if (!ec) fs::permissions(backup, fs::status(path, ec).permissions(), ec);
  if (ec) {
    storage_log()->warn("could not back up the vault before upgrading its format error=\"{}\" backup={}", ec.message(),
                backup.string());
    return;
  }
  storage_log()->info("upgraded vault format; kept a copy of the previous file from={} to={} backup={}", version_read,
              kVaultFormatVersion, backup.string());
}

Status write_vault_file(const fs::path& path, const VaultFile& file) {
  back_up_before_upgrade(path, file.version);
  VaultFile copy = file;
  copy.version = kVaultFormatVersion;
  return write_atomic(path, serialize_vault_file(copy));
}

Result<MigratedVault> migrate_v1(const fs::path& path, std::string_view file_bytes, std::string_view password,
                                 const KdfParams& kdf, const Clock& clock) {
  constexpr size_t kSalt = 16;
  constexpr size_t kNonce = 12;
  if (file_bytes.size() < kSalt + kNonce + 16) return fail("Vault file too short or corrupted");
  auto bytes = [&](size_t from, size_t n) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(file_bytes.data()) + from, n);
  };
  const KdfParams legacy{"argon2id", 19456, 2, 1, base64_encode(bytes(0, kSalt))};
  auto old_key = legacy.derive(password);
  if (!old_key) return fail(std::move(old_key.error()));
  const Sealed old_sealed{base64_encode(bytes(kSalt, kNonce)),
                          base64_encode(bytes(kSalt + kNonce, file_bytes.size() - kSalt - kNonce))};
  auto plain = open(*old_key, old_sealed);
  if (!plain) return fail(std::move(plain.error()));
  auto secrets = json::from_json<std::map<std::string, std::string>>(plain->view());
  if (!secrets) return fail(std::move(secrets.error()).context("parse legacy vault contents"));

  const fs::path backup = upgrade_backup_path(path, 1);
  std::error_code ec;
  fs::copy_file(path, backup, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(backup, fs::status(path, ec).permissions(), ec);
  if (ec) {
    return fail(Error(fmt::format("{} (os error {})", ec.message(), ec.value()))
                    .context(fmt::format("back up legacy vault to {}", quoted(backup))));
  }

  const KdfParams params = kdf.with_fresh_salt();
  auto kek = params.derive(password);
  if (!kek) return fail(std::move(kek.error()));
  MigratedVault migrated{Payload{}, SecretKey::random()};
  const KeyPair pair = KeyPair::generate();
  const std::string now = now_rfc3339(clock);

  migrated.payload.envs[Scope::global()] = std::move(*secrets);
  migrated.payload.record("vault.migrated", "v1 -> v3", clock);

  auto wrapped_user_key = wrap_key(kek->derive_subkey(kLabelUserKeyWrap), migrated.user_key);
  if (!wrapped_user_key) return fail(std::move(wrapped_user_key.error()));
  auto wrapped_private = wrap_key(migrated.user_key, pair.private_key);
  if (!wrapped_private) return fail(std::move(wrapped_private.error()));
  auto sealed_payload = seal_payload(migrated.user_key, migrated.payload);
  if (!sealed_payload) return fail(std::move(sealed_payload.error()));

  VaultFile file;
  file.version = kVaultFormatVersion;
  file.unlock_methods.push_back(UnlockMethod{"master-password", UnlockKind::MasterPassword, "Master password",
                                             std::move(*wrapped_user_key), params, {}, now, std::nullopt});
  file.public_key_b64 = pair.public_key_b64();
  file.wrapped_private_key = std::move(*wrapped_private);
  file.payload = std::move(*sealed_payload);
  if (auto written = write_atomic(path, serialize_vault_file(file)); !written) return fail(std::move(written.error()));
  storage_log()->info("migrated credentials vault from v1 (stronger KDF, per-item keys, scoped secrets) backup={}",
              backup.string());
  return migrated;
}

std::shared_ptr<std::mutex> vault_file_lock(const fs::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) key = fs::absolute(path, ec).lexically_normal();
  std::lock_guard guard(registry_mutex);
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  auto& slot = registry[key.string()];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  return lock;
}

}  // namespace qv::credentials
