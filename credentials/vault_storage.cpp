/*
 * Reads, checks and writes vault files and turns format-1 files into the current format. Reading
 * parses first and looks for damage only when that fails, so the error tells either what befell
 * the file or what the parser rejected. Every write of a vault ends in write_atomic, with a copy
 * of an older format put aside beforehand. Some errors are recognised later by their message text,
 * so their builders and predicates must change together. The reading and writing functions take no
 * lock themselves; a caller doing a read-modify-write holds the mutex from vault_file_lock.
 */
#include "credentials/vault_storage.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "common/files.hpp"
#include "common/json/value.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"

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
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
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

// Builds the error in two layers: the system's text and number inside, the attempted action
// outside. On Linux, ENOENT gives the inner text "No such file or directory (os error 2)".
tl::unexpected<Error> system_fail(int err, std::string outer) {
  return fail(Error(fmt::format("{} (os error {})", std::strerror(err), err)).context(std::move(outer)));
}

// A copy of the file at `from`, with its permission bits, written atomically at `to`; `replace`
// says whether a file already at `to` may be replaced.
Status copy_durably(const fs::path& from, const fs::path& to, bool replace) {
  auto bytes = read_file(from);
  if (!bytes) return system_fail(bytes.error().code, fmt::format("read {}", quoted(from)));
  struct stat st {};
  // The mask drops the file-type bits that stat reports with the permissions: 0100640 becomes
  // 0640. If stat fails, only the owner gets access to the copy.
  const mode_t mode = ::stat(from.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  auto written =
      write_file_atomic(to, *bytes, {.mode = mode, .create_only = !replace, .temp_tag = random_uuid()});
  if (!written)
    return system_fail(written.error().code,
                       fmt::format("{} {}", written.error().action, quoted(written.error().path)));
  return {};
}

}  // namespace

namespace {

// Random bytes (a format-1 file) are next to never text that opens a JSON object.
bool json_text(std::string_view bytes) {
  const size_t start = bytes.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && bytes[start] == '{' &&
         bytes.find('\0') == std::string_view::npos && is_valid_utf8(bytes);
}

// Damage that leaves no whole document: bytes that are no record of any kind.
std::optional<VaultFileDamage> broken_bytes(std::string_view bytes) {
  using Kind = VaultFileDamage::Kind;
  // A format-1 file is a salt, a nonce and a sealed map with its tag, nothing shorter.
  constexpr size_t kShortestLegacy = 16 + 12 + 16;
  if (bytes.empty()) return VaultFileDamage{Kind::Empty, "it is empty; it was never written whole"};
  // Text is tested before length, so a short record cut off in the middle is reported as broken
  // off, not as too short. The parse does not throw; a syntax error comes back as a discarded
  // value.
  if (json_text(bytes)) {
    if (!Json::parse(bytes, nullptr, false).is_discarded()) return std::nullopt;
    return VaultFileDamage{Kind::BrokenOff,
                           fmt::format("it breaks off after {} bytes, before its record ends", bytes.size())};
  }
  // Without the password, 44 or more bytes that are not JSON text can only be called a possible
  // format-1 file, so they pass as undamaged unless all of them are equal.
  if (bytes.size() >= kShortestLegacy) {
    // A format-1 file opens with a random salt: a file of one repeated byte (the zeros that blocks never
    // written read as after a crash) is none.
    if (bytes.find_first_not_of(bytes.front()) == std::string_view::npos) {
      return VaultFileDamage{
          Kind::OneByteOver,
          fmt::format("it holds {} bytes that are all 0x{:02x}; what was written never reached the disk",
                      bytes.size(), static_cast<unsigned char>(bytes.front()))};
    }
    return std::nullopt;
  }
  return VaultFileDamage{Kind::TooShort,
                         fmt::format("it holds {} bytes, too few for any vault format", bytes.size())};
}

}  // namespace

// Past the first check there is either a complete JSON document or possible format-1 bytes. The
// latter have no plain part to parse and give none; the former must also parse as a vault record.
std::optional<VaultFileDamage> vault_file_damage(std::string_view bytes) {
  if (auto broken = broken_bytes(bytes)) return broken;
  if (!json_text(bytes)) return std::nullopt;
  auto record = parse_vault_file(bytes);
  if (record) return std::nullopt;
  return VaultFileDamage{
      VaultFileDamage::Kind::UnreadablePlainPart,
      fmt::format("its plain part (the unlock methods and the public key) cannot be read: {}",
                  record.error().joined())};
}

Error damaged_vault(const fs::path& path, std::string_view damage) {
  return Error(fmt::format(
      "the vault file {} is damaged: {}. The gateway's operator can restore it from a copy of the data "
      "folder, or move it aside so that a new vault can be set up in its place (what it held is then lost)",
      quoted(path), damage));
}

Error unsupported_vault_format(uint32_t version) {
  return Error(fmt::format("unsupported vault format version {} (this build understands [2, 3])", version));
}

// Goes by the opening words alone, so unsupported_vault_format cannot be reworded without changing
// this test.
bool is_unsupported_vault_format(const Error& failure) {
  return failure.message().starts_with("unsupported vault format version ");
}

// Two fragments are matched because the quoted path stands between them in the text from
// damaged_vault.
bool is_damaged_vault(const Error& failure) {
  const std::string& message = failure.message();
  return message.starts_with("the vault file ") && message.find(" is damaged: ") != std::string::npos;
}

Result<std::string> read_vault_bytes(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return system_fail(bytes.error().code, fmt::format("read vault file {}", quoted(path)));
  return std::move(*bytes);
}

Status write_atomic(const fs::path& path, std::string_view bytes, WriteMode mode) {
  // A root such as "/" has no relative part and is refused. A bare name such as vault.json passes,
  // but its parent is empty, so "." takes its place below.
  if (path.empty() || path.relative_path().empty()) return fail("vault path has no parent directory");
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  // Synced into its parent as it is made: a vault written into a folder a power cut takes is lost.
  if (auto made = make_folders(parent, 0777); !made) {
    return system_fail(made.error().code, "create vault directory");
  }
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return fail("vault path has no file name");

  // The temporary name comes from the vault's own random source, which tests can fix.
  auto written = write_file_atomic(
      path, bytes, {.mode = 0600, .create_only = mode == WriteMode::CreateOnly, .temp_tag = random_uuid()});
  if (written) return {};
  // The strings compared below must match the actions write_file_atomic reports. A step that
  // matches none of them is reported as a failed temporary write.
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
  auto parsed = parse_vault_file(*text);
  if (!parsed) {
    // A whole document that is no vault record keeps the record's own complaint.
    if (auto broken = broken_bytes(*text)) return fail(damaged_vault(path, broken->what));
  }
  // Besides a parsed record, two failures get here with the parser's own error: JSON that is no
  // vault record, and bytes that may be format 1.
  return with_context(std::move(parsed), "parse vault file");
}

// A version 2 record is handed on unchanged. Its number stays 2 until write_vault_file, which
// decides by it whether a backup is due.
Result<VaultFile> read_vault_file(const fs::path& path) {
  auto file = read_vault_file_any_version(path);
  if (!file) return file;
  if (file->version != 2 && file->version != 3) {
    return fail(unsupported_vault_format(file->version));
  }
  return file;
}

fs::path upgrade_backup_path(const fs::path& path, uint32_t version) {
  fs::path backup = path;
  // Only the last extension is replaced: vault.json with version 2 gives vault.v2.bak.
  backup.replace_extension(fmt::format("v{}.bak", version));
  return backup;
}

void back_up_before_upgrade(const fs::path& path, uint32_t version_read) {
  if (version_read >= kVaultFormatVersion) return;
  const fs::path backup = upgrade_backup_path(path, version_read);
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link under the backup's name counts
  // as a backup. Returning here also spares repeated writes of a record still marked version 2 a
  // copy that would be refused and logged each time.
  if (fs::exists(fs::symlink_status(backup, ec))) return;
  // Durable before the rewrite it guards, as the rewrite itself is.
  if (auto copied = copy_durably(path, backup, false); !copied) {
    storage_log()->warn("could not back up the vault before upgrading its format error=\"{}\" backup={}",
                        copied.error().message(), backup.string());
    return;
  }
  storage_log()->info("upgraded vault format; kept a copy of the previous file from={} to={} backup={}",
                      version_read, kVaultFormatVersion, backup.string());
}

// The backup copies what is on disk, so it has to come before the rewrite. The version is raised
// in a copy, which leaves the caller's record with the number it was read with.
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
  // Salt, nonce and sealed data follow one another at offsets 0, 16 and 28. A 100-byte file leaves
  // 72 sealed bytes, 56 of ciphertext and 16 of tag. This check also keeps the size subtraction
  // below from wrapping around.
  if (file_bytes.size() < kSalt + kNonce + 16) return fail("Vault file too short or corrupted");
  auto bytes = [&](size_t from, size_t n) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(file_bytes.data()) + from, n);
  };
  // The file stores only the salt, so the costs are constants of the old format. With any other
  // number the derived key differs and existing format-1 files no longer open.
  const KdfParams legacy{"argon2id", 19456, 2, 1, base64_encode(bytes(0, kSalt))};
  auto old_key = legacy.derive(password);
  if (!old_key) return fail(std::move(old_key.error()));
  const Sealed old_sealed{base64_encode(bytes(kSalt, kNonce)),
                          base64_encode(bytes(kSalt + kNonce, file_bytes.size() - kSalt - kNonce))};
  // A wrong password shows up here, not in the derivation, and nothing on disk has been touched
  // yet.
  auto plain = open(*old_key, old_sealed);
  if (!plain) return fail(std::move(plain.error()));
  auto secrets = json::from_json<std::map<std::string, std::string>>(plain->view());
  if (!secrets) return fail(std::move(secrets.error()).context("parse legacy vault contents"));

  const fs::path backup = upgrade_backup_path(path, 1);
  // Unlike in back_up_before_upgrade, a failed copy stops the work, and an earlier v1 backup is
  // replaced. The copy is taken from path, not from file_bytes, so the file there must still be
  // the format-1 one.
  if (auto copied = copy_durably(path, backup, true); !copied) {
    return fail(std::move(copied.error()).context(fmt::format("back up legacy vault to {}", quoted(backup))));
  }

  // These parameters, salt included, are stored in the unlock method below, since the same
  // password key can be derived again only from the same values.
  const KdfParams params = kdf.with_fresh_salt();
  auto kek = params.derive(password);
  if (!kek) return fail(std::move(kek.error()));
  MigratedVault migrated{Payload{}, SecretKey::random()};
  const KeyPair pair = KeyPair::generate();
  const std::string now = now_rfc3339(clock);

  migrated.payload.envs[Scope::global()] = std::move(*secrets);
  // Must precede seal_payload, or the entry would be in the returned payload but not in the file.
  migrated.payload.record("vault.migrated", "v1 -> v3", clock);

  // The keys form a chain: the password key wraps the user key, which in turn wraps the private
  // key and seals the payload. Only the first link depends on the password.
  auto wrapped_user_key = wrap_key(kek->derive_subkey(kLabelUserKeyWrap), migrated.user_key);
  if (!wrapped_user_key) return fail(std::move(wrapped_user_key.error()));
  auto wrapped_private = wrap_key(migrated.user_key, pair.private_key);
  if (!wrapped_private) return fail(std::move(wrapped_private.error()));
  auto sealed_payload = seal_payload(migrated.user_key, migrated.payload);
  if (!sealed_payload) return fail(std::move(sealed_payload.error()));

  VaultFile file;
  file.version = kVaultFormatVersion;
  file.unlock_methods.push_back(UnlockMethod{"master-password",
                                             UnlockKind::MasterPassword,
                                             "Master password",
                                             std::move(*wrapped_user_key),
                                             params,
                                             {},
                                             now,
                                             std::nullopt});
  file.public_key_b64 = pair.public_key_b64();
  file.wrapped_private_key = std::move(*wrapped_private);
  file.payload = std::move(*sealed_payload);
  // The rewrite is the last step that can fail, so an error in any earlier step leaves the
  // format-1 file in place.
  if (auto written = write_atomic(path, serialize_vault_file(file)); !written)
    return fail(std::move(written.error()));
  storage_log()->info(
      "migrated credentials vault from v1 (stronger KDF, per-item keys, scoped secrets) backup={}",
      backup.string());
  return migrated;
}

// Keeps weak pointers in a process-wide map. The mutex is returned unlocked, and the caller must
// keep the shared pointer while holding it; after the last owner lets go, a later call makes a new
// mutex.
std::shared_ptr<std::mutex> vault_file_lock(const fs::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::error_code ec;
  // Different spellings of one file need one key: data/./vault.json and data/vault.json must meet.
  // weakly_canonical also resolves symbolic links and accepts a file that does not exist yet; the
  // fallback only tidies the text.
  fs::path key = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) key = fs::absolute(path, ec).lexically_normal();
  // Held over lookup and insertion, or two threads could each make a mutex for the same path.
  std::lock_guard guard(registry_mutex);
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  // A new key starts with an empty weak pointer, so lock() gives null and the branch below fills
  // the slot.
  auto& slot = registry[key.string()];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  return lock;
}

}  // namespace qv::credentials
