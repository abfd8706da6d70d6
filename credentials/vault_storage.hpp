#pragma once
// Putting vault files on disk so that none is ever lost: every write goes to a fresh temporary file
// beside the target (created exclusively, mode 0600), is flushed, renamed over the target and made
// durable by flushing the directory. Older formats are copied aside before their first rewrite.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/time.hpp"
#include "credentials/vault_file.hpp"

namespace qv::credentials {

enum class WriteMode { Replace, CreateOnly };

// Stores `bytes` at `path` atomically (common/files.hpp). With CreateOnly the final rename refuses to
// replace an existing file and fails with "Vault file already exists at {}", so two creators of one
// path cannot both win. Other failures: "write temporary vault {}", "restrict vault file permissions
// to 0600", "replace vault file {}", "sync vault directory {}" (the new file is in place by then).
Status write_atomic(const std::filesystem::path& path, std::string_view bytes,
                    WriteMode mode = WriteMode::Replace);

// What is wrong with a vault file's bytes, told without any password.
struct VaultFileDamage {
  enum class Kind {
    Empty,
    BrokenOff,            // text that stops before its JSON document ends
    UnreadablePlainPart,  // a JSON document that is no vault record
    TooShort,             // bytes too few even for a format-1 file
    OneByteOver,          // one byte value over the whole file (zeros a crash left): no salt is that
  };
  Kind kind = Kind::Empty;
  std::string what;  // "it is empty; …", said of the file
};
// None for a record in format 2 or 3, and for bytes that may be a format-1 file (sealed whole: only
// its password tells it from noise).
std::optional<VaultFileDamage> vault_file_damage(std::string_view bytes);
// The error of a damaged vault file: which file, the damage, and what to do about it.
Error damaged_vault(const std::filesystem::path& path, std::string_view damage);
// Whether `failure` is that error.
bool is_damaged_vault(const Error& failure);
// The error of a vault record in a format version this build does not read (a newer build wrote it:
// what a downgrade leaves), and whether `failure` is that error. No password opens such a file here.
Error unsupported_vault_format(uint32_t version);
bool is_unsupported_vault_format(const Error& failure);

// The file's bytes ("read vault file {}" with the system error).
Result<std::string> read_vault_bytes(const std::filesystem::path& path);
// Reads and parses the file without checking its version ("read vault file {}"; `damaged_vault` for
// bytes that are no document at all; "parse vault file" for a document that is no vault record).
Result<VaultFile> read_vault_file_any_version(const std::filesystem::path& path);
// As above, and the version must be 2 or 3.
Result<VaultFile> read_vault_file(const std::filesystem::path& path);
// Backs the file up (once) if `version_read` is older than 3, then writes the record as version 3.
Status write_vault_file(const std::filesystem::path& path, const VaultFile& file);
// Copies the file to "<stem>.v{version}.bak" before its first rewrite in format 3; never replaces an
// existing backup and never fails (a failed copy is logged and the write goes on).
void back_up_before_upgrade(const std::filesystem::path& path, uint32_t version_read);
// "<path without extension>.v{version}.bak".
std::filesystem::path upgrade_backup_path(const std::filesystem::path& path, uint32_t version);

// What a migrated format-1 vault holds once written in format 3.
struct MigratedVault {
  Payload payload;
  SecretKey user_key;
};

// Migrates a format-1 file (salt, nonce, AES-GCM of a JSON map of secrets) to format 3 at `path`,
// after copying it to "<stem>.v1.bak". `kdf` gives the costs of the new password key (a fresh salt is
// drawn).
Result<MigratedVault> migrate_v1(const std::filesystem::path& path, std::string_view file_bytes,
                                 std::string_view password, const KdfParams& kdf, const Clock& clock);

// The one lock of a vault file in this process, shared by every Vault object of the same path, held
// across each read-modify-write of the file.
std::shared_ptr<std::mutex> vault_file_lock(const std::filesystem::path& path);

}  // namespace qv::credentials
