#pragma once
// The credential store of a machine where no Secret Service answers (a headless server): every
// secret sealed with AES-256-GCM in one file, under a key kept in a second file beside it. Neither is
// in the database; a backup archive takes the sealed file and never the key, which the operator keeps
// apart, so that a copy of the backups alone opens no secret.
//
// The folder (made 0700) holds
//   store.key   32 random bytes, made once (0600, created exclusively, never replaced). Refused when
//               it is not a regular file of this user that nobody else may read or write.
//   store.json  {"format":1,"keyId":…,"entries":[{"service":…,"key":…,"nonce":…,"sealed":…}]}, 0600,
//               replaced whole (temporary file, sync, rename, folder sync) at every change.
// Each entry is sealed under a sub-key of the key file with a fresh random 96-bit nonce, its service
// and key bound as associated data: an entry altered, or moved under another name, does not open.
// `keyId` (an HKDF label of the key, not the key) tells a wrong key file from a damaged entry.
//
// Every call reads the files afresh, so the gateway and the command line never work on a stale copy;
// a change holds an exclusive lock on the folder across its read-modify-write. Safe from any thread;
// each call blocks for its file I/O.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "credentials/keyring.hpp"

namespace qv::credentials {

class FileSecretStore final : public KeyringStore {
 public:
  explicit FileSecretStore(std::filesystem::path folder, std::string service = std::string(kKeyringService));

  static std::filesystem::path key_file(const std::filesystem::path& folder) { return folder / "store.key"; }
  static std::filesystem::path store_file(const std::filesystem::path& folder) {
    return folder / "store.json";
  }
  const std::filesystem::path& folder() const { return folder_; }
  // Whether the store file exists: the store holds (or held) secrets.
  bool in_use() const;

  // An entry never set is an error ("no entry …"); so is an unusable key file or store file, with what
  // to do about it.
  Result<SecretString> get(std::string_view key) const override;
  // Makes the folder and the key file on the first write.
  Status set(std::string_view key, const SecretString& value) override;
  Status remove(std::string_view key) override;
  Result<std::vector<std::string>> keys() const override;
  std::string_view backend_name() const override { return "file"; }

  // Removes what writes cut short by a crash left in `folder` (their temporary files), under the
  // folder's lock so that a command line writing meanwhile keeps its own. Answers how many went.
  static Result<size_t> remove_leftovers(const std::filesystem::path& folder);

 private:
  std::filesystem::path folder_;
};

}  // namespace qv::credentials
