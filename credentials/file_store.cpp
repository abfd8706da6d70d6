/*
 * Seals, stores and opens named secrets kept in a JSON file beside a separate key file. Reading
 * goes from read_store through key_for, which matches the key file against the store's key id, to
 * decode and open_entry. A change first takes the FolderLock, then reads, edits the entry list in
 * memory and hands the whole list to write_store. The order matters: the contents must be read
 * under the lock, and key_for must accept the key before a value is sealed. No state is kept
 * between calls except the folder path and the service name.
 */
#include "credentials/file_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json/value.hpp"
#include "credentials/vault_crypto.hpp"

namespace qv::credentials {

namespace fs = std::filesystem;

namespace {

constexpr int kFormat = 1;
// The nonce and tag sizes shape the stored bytes: a 20-byte secret becomes 36 sealed bytes,
// written as 48 Base64 characters, with a 12-byte nonce written as 16. Changing a size makes
// entries already on disk fail to open.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// These labels are part of the stored format. Another entry label or prefix would leave existing
// entries unopenable, and another key-id label would make key_for refuse the right key file.
constexpr std::string_view kEntryLabel = "quorvessan/secret-store/entry/v1";
constexpr std::string_view kKeyIdLabel = "quorvessan/secret-store/key-id/v1";
constexpr std::string_view kAadPrefix = "quorvessan/secret-store/v1";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::string system_message(int code) {
  return std::strerror(code);
}

// The entry's name as the cipher binds it: a sealed value opens only under the service and key it was
// written for.
std::string associated_data(std::string_view service, std::string_view key) {
  // The NUL bytes mark where one part ends and the next begins, so service `ab` with key `c` and
  // service `a` with key `bc` give different data even though their letters run together the same
  // way. This holds for names that contain no NUL themselves.
  std::string out(kAadPrefix);
  out.push_back('\0');
  out.append(service);
  out.push_back('\0');
  out.append(key);
  return out;
}

struct SealedEntry {
  Bytes nonce;
  Bytes sealed;  // ciphertext, then the 16-byte tag
};

// Encrypts under a fresh nonce and leaves the tag directly behind the ciphertext, the layout
// open_entry takes apart. `aad` is authenticated but not stored, so the reader has to rebuild
// exactly the same bytes from the entry's names.
Result<SealedEntry> seal_entry(const SecretKey& key, std::string_view aad, std::string_view plaintext) {
  // The EVP calls take lengths as int; this bound keeps the cast below from overflowing.
  if (plaintext.size() > static_cast<size_t>(INT32_MAX / 2)) return fail("the secret is too large to store");
  SealedEntry out{Bytes(kNonceSize), Bytes(plaintext.size() + kTagSize)};
  // GCM loses its protection when a nonce is used twice under one key, so each sealing draws a new
  // one, also when the same name is set again.
  fill_random(out.nonce);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int total = 0;
  // An empty string_view may carry a null data pointer, so an empty secret points at this byte
  // instead, with length 0. Its sealed form is then the 16-byte tag alone.
  static const uint8_t empty = 0;
  const auto* in = plaintext.empty() ? &empty : reinterpret_cast<const uint8_t*>(plaintext.data());
  // The order is fixed by EVP: choose the cipher, set the nonce length, then give key and nonce.
  // The update with a null output feeds the associated data and must come before the plaintext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), out.nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.sealed.data(), &len, in, static_cast<int>(plaintext.size())) != 1) {
    return fail("encrypting the secret failed");
  }
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), out.sealed.data() + total, &len) != 1)
    return fail("encrypting the secret failed");
  total += len;
  // The tag exists only after the final step. `total` then equals the plaintext length, so the tag
  // fills exactly the last 16 bytes of the buffer.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.sealed.data() + total) != 1) {
    return fail("encrypting the secret failed");
  }
  return out;
}

// Nothing on any failure: a wrong key, an altered byte, another name, a nonce of the wrong length.
std::optional<SecretBytes> open_entry(const SecretKey& key, std::string_view aad, const SealedEntry& entry) {
  // The size test comes first because the subtraction below is unsigned: 10 sealed bytes minus 16
  // would wrap to a huge length. Exactly 16 bytes is valid and means an empty secret.
  if (entry.nonce.size() != kNonceSize || entry.sealed.size() < kTagSize) return std::nullopt;
  const size_t body = entry.sealed.size() - kTagSize;
  SecretBytes plain{Bytes(body)};
  uint8_t scratch = 0;
  // For an empty body the buffer's data pointer may be null, and EVP reads a null output as a call
  // that adds associated data. The scratch byte keeps the output pointer real.
  uint8_t* out = body ? plain.mutable_bytes().data() : &scratch;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  Bytes tag(entry.sealed.end() - kTagSize, entry.sealed.end());
  // Decryption writes plaintext before anything is verified; the tag is compared only in the final
  // call, so the tag must be set before it and `plain` may be handed out only after it succeeds.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), entry.nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, entry.sealed.data(), static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1) {
    return std::nullopt;
  }
  return plain;
}

// The key file's two uses, each its own sub-key: sealing entries, and naming the key in the store file.
struct StoreKey {
  SecretKey entries;
  std::string id;
};

// Derives both parts from the file key under different labels, so the id written openly in the
// store file is not taken from the sub-key that seals entries. The id is the first 16 bytes of its
// sub-key as 32 hex digits.
StoreKey store_key_of(const SecretKey& file_key) {
  const SecretKey id_key = file_key.derive_subkey(kKeyIdLabel);
  const auto id = id_key.bytes();
  return StoreKey{file_key.derive_subkey(kEntryLabel), hex_lower(id.data(), 16)};
}

// What the key file must be: this user's regular file that nobody else may read or write.
Status check_key_file_stat(const fs::path& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return fail("the key file {} is not a regular file", path.string());
  if (st.st_uid != ::geteuid()) {
    return fail("the key file {} belongs to another user (uid {}); it must be this user's own", path.string(),
                st.st_uid);
  }
  // Tests every group and other bit: 0640 leaves 040 and is refused, while 0600 and 0400 leave 0
  // and pass.
  if ((st.st_mode & 077) != 0) {
    return fail(
        "the key file {} may be read or changed by other users (mode {:04o}): run `chmod 600 {}`, then try "
        "again",
        path.string(), st.st_mode & 07777, path.string());
  }
  if (st.st_size != static_cast<off_t>(SecretKey::kSize)) {
    return fail(
        "the key file {} holds {} bytes, not {}: it is not the key of this store; put the original key file "
        "back",
        path.string(), st.st_size, SecretKey::kSize);
  }
  return {};
}

// The key, or none when there is no key file (ENOENT only); every other trouble is an error.
Result<std::optional<SecretKey>> read_key(const fs::path& folder) {
  const fs::path path = FileSecretStore::key_file(folder);
  // O_NOFOLLOW makes the open fail with ELOOP when the last path component is a symbolic link;
  // links in the folders above it are still followed.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // Saved at once, since later library calls may overwrite errno before the message is built.
    const int code = errno;
    if (code == ENOENT) return std::optional<SecretKey>();
    if (code == ELOOP)
      return fail("the key file {} is a symbolic link; it must be the file itself", path.string());
    return fail("the key file {} cannot be opened: {}", path.string(), system_message(code));
  }
  struct stat st {};
  // The checks use the open descriptor, not the path, so the file that was checked is the very
  // file read below, even if the name is pointed elsewhere in between.
  if (::fstat(fd.get(), &st) != 0)
    return fail("the key file {} cannot be read: {}", path.string(), system_message(errno));
  if (auto ok = check_key_file_stat(path, st); !ok) return tl::unexpected(std::move(ok.error()));
  std::array<uint8_t, SecretKey::kSize> bytes{};
  size_t got = 0;
  // One read may return fewer bytes than asked, so the loop goes on until the key is complete. An
  // interrupted read is repeated; an end of file here means the file shrank after its size was
  // checked, and the partial key is wiped.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      wipe(bytes);
      return fail("the key file {} cannot be read whole", path.string());
    }
    got += static_cast<size_t>(n);
  }
  SecretKey key(bytes);
  wipe(bytes);
  return std::optional<SecretKey>(std::move(key));
}

// Each folder made is synced into its parent: the key and the store written into a folder a power
// cut takes would be lost with it.
Status make_private_folder(const fs::path& folder) {
  if (auto made = make_folders(folder, 0700); !made) {
    return fail("the folder {} of the credential store cannot be made: {}", made.error().path.string(),
                system_message(made.error().code));
  }
  return {};
}

// Does not return the key: set reads it back through key_for, so a key made here and one that
// another writer made first take the same path and pass the same checks.
Status create_key(const fs::path& folder) {
  std::array<uint8_t, SecretKey::kSize> bytes{};
  fill_random(bytes);
  auto written =
      write_file_atomic(FileSecretStore::key_file(folder),
                        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                        AtomicWriteOptions{.mode = 0600, .create_only = true});
  // Wiped before the outcome is examined, so the success and failure paths both leave no key bytes
  // in this array. The test below relies on the action text that write_file_atomic reports; the
  // two must change together.
  wipe(bytes);
  // Another writer made it first: theirs is the key.
  if (!written && !(written.error().action == "rename onto" && written.error().code == EEXIST)) {
    return fail(
        std::move(written.error().error()).context("the key file of the credential store cannot be made"));
  }
  return {};
}

// Nonce and sealed value stay as Base64 text, so a change to one entry carries the others,
// including those of other services, through to the new file without decoding or opening them.
struct Entry {
  std::string service;
  std::string key;
  std::string nonce_b64;
  std::string sealed_b64;
};

struct StoreContents {
  std::optional<std::string> key_id;  // none: no store file yet
  std::vector<Entry> entries;
};

std::string damaged(const fs::path& path, std::string_view what) {
  return fmt::format(
      "the credential store file {} is damaged ({}); it was changed outside the gateway. Restore it "
      "from where you keep a copy of the data folder, or move it aside to start an empty store",
      path.string(), what);
}

// Reads the whole file or fails; a single malformed entry rejects it all. As set and remove stop
// on that error, a damaged file is never overwritten with only the entries that could be
// understood.
Result<StoreContents> read_store(const fs::path& folder) {
  const fs::path path = FileSecretStore::store_file(folder);
  auto text = read_file(path);
  if (!text) {
    // No file is a normal state, told apart from an empty store by the absent key id.
    if (text.error().code == ENOENT) return StoreContents{};
    return fail("the credential store file {} cannot be read: {}", path.string(),
                system_message(text.error().code));
  }
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // line tests.
  Json doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail(damaged(path, "not a JSON object"));
  const auto format = doc.find("format");
  if (format == doc.end() || !format->is_number_integer() || format->get<int>() != kFormat) {
    return fail(damaged(path, "unknown format"));
  }
  const auto id = doc.find("keyId");
  const auto entries = doc.find("entries");
  if (id == doc.end() || !id->is_string() || entries == doc.end() || !entries->is_array()) {
    return fail(damaged(path, "keyId or entries missing"));
  }
  StoreContents out;
  out.key_id = id->get<std::string>();
  for (const auto& e : *entries) {
    auto text_of = [&e](const char* name) -> std::optional<std::string> {
      // An array element that is not an object counts as lacking its members and so ends in the
      // damaged error.
      if (!e.is_object()) return std::nullopt;
      auto it = e.find(name);
      if (it == e.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto service = text_of("service");
    auto key = text_of("key");
    auto nonce = text_of("nonce");
    auto sealed = text_of("sealed");
    if (!service || !key || !nonce || !sealed) return fail(damaged(path, "an entry lacks a member"));
    out.entries.push_back(Entry{std::move(*service), std::move(*key), std::move(*nonce), std::move(*sealed)});
  }
  return out;
}

Status write_store(const fs::path& folder, const std::string& key_id, const std::vector<Entry>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) {
    list.push_back(
        Json{{"service", e.service}, {"key", e.key}, {"nonce", e.nonce_b64}, {"sealed", e.sealed_b64}});
  }
  const Json doc{{"format", kFormat}, {"keyId", key_id}, {"entries", std::move(list)}};
  const fs::path path = FileSecretStore::store_file(folder);
  if (auto written = write_file_atomic(path, doc.dump(1) + "\n", AtomicWriteOptions{.mode = 0600});
      !written) {
    return fail(std::move(written.error().error())
                    .context(fmt::format("the credential store file {} cannot be written", path.string())));
  }
  return {};
}

// The key that opens `contents`: a missing key file with a store that holds entries, or a key file that
// is not the store's, is the error that says what to put back.
Result<std::optional<StoreKey>> key_for(const fs::path& folder, const StoreContents& contents) {
  auto key = read_key(folder);
  if (!key) return tl::unexpected(std::move(key.error()));
  const fs::path key_path = FileSecretStore::key_file(folder);
  const fs::path store_path = FileSecretStore::store_file(folder);
  if (!*key) {
    if (contents.key_id && !contents.entries.empty()) {
      return fail(
          "the key file {} is missing, so the secrets in {} cannot be opened: put the key file back (it is "
          "never part of a backup: put back the copy you kept apart, mode 0600)",
          key_path.string(), store_path.string());
    }
    return std::optional<StoreKey>();
  }
  StoreKey k = store_key_of(**key);
  if (contents.key_id && *contents.key_id != k.id) {
    return fail(
        "the key file {} is not the key of the store {} (the store was written under another key): put back "
        "the key file that belongs to it; without it the stored secrets cannot be opened",
        key_path.string(), store_path.string());
  }
  return std::optional<StoreKey>(std::move(k));
}

// Held across a change: the gateway and a command line on the same folder change it one at a time.
class FolderLock {
 public:
  // Locks the folder, not the store file: a write replaces store.json by rename, so a lock on that
  // file would stay with the old one while the next process locked the new. The lock is advisory
  // and holds back only those who also take it. Each call opens its own descriptor, so two threads
  // of one process exclude each other too.
  static Result<FolderLock> take(const fs::path& folder) {
    FolderLock lock(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (lock.fd_->get() < 0) {
      return fail("the folder {} of the credential store cannot be opened: {}", folder.string(),
                  system_message(errno));
    }
    while (::flock(lock.fd_->get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        return fail("the folder {} of the credential store cannot be locked: {}", folder.string(),
                    system_message(errno));
      }
    }
    return lock;
  }

 private:
  explicit FolderLock(int fd) : fd_(std::make_unique<FileDescriptor>(fd)) {}
  // The unique_ptr makes the lock move-only, so handing it out of `take` leaves one owner and the
  // descriptor is closed once.
  std::unique_ptr<FileDescriptor> fd_;  // closing it releases the lock
};

// Called for the requested entry only, so bad Base64 in one entry does not keep the others from
// being read.
Result<SealedEntry> decode(const fs::path& path, const Entry& e) {
  auto nonce = base64_decode(e.nonce_b64);
  auto sealed = base64_decode(e.sealed_b64);
  if (!nonce || !sealed) return fail(damaged(path, fmt::format("the entry `{}` is not Base64", e.key)));
  return SealedEntry{std::move(*nonce), std::move(*sealed)};
}

}  // namespace

FileSecretStore::FileSecretStore(fs::path folder, std::string service)
    : KeyringStore(std::move(service)), folder_(std::move(folder)) {}

// Looks at the name itself without following links, so a dangling symbolic link also counts as
// present. The error_code overload answers false instead of throwing when the status cannot be
// found.
bool FileSecretStore::in_use() const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(store_file(folder_), ec));
}

// Takes no lock: the store file is replaced whole, so a reader sees the contents before or after a
// change, not a mixture.
Result<SecretString> FileSecretStore::get(std::string_view key) const {
  auto contents = read_store(folder_);
  if (!contents) return tl::unexpected(std::move(contents.error()));
  auto store_key = key_for(folder_, *contents);
  if (!store_key) return tl::unexpected(std::move(store_key.error()));
  for (const auto& e : contents->entries) {
    if (e.service != service() || e.key != key) continue;
    // Guards the dereference below; without a key there is nothing to open, and the search ends in
    // the `no entry` error.
    if (!*store_key) break;
    auto sealed = decode(store_file(folder_), e);
    if (!sealed) return tl::unexpected(std::move(sealed.error()));
    auto plain = open_entry((*store_key)->entries, associated_data(e.service, e.key), *sealed);
    if (!plain) {
      return fail(
          "the entry `{}` of the credential store file {} does not open under its key: it was changed "
          "outside the gateway, and is refused",
          e.key, store_file(folder_).string());
    }
    return SecretString(plain->view());
  }
  return fail("no entry `{}` for service `{}` in the credential store file {}", key, service(),
              store_file(folder_).string());
}

Status FileSecretStore::set(std::string_view key, const SecretString& value) {
  // The folder must exist before the lock, which opens it. The lock then stays held until return,
  // so no other writer's change can fall between the read and the write and be lost.
  if (auto made = make_private_folder(folder_); !made) return made;
  auto lock = FolderLock::take(folder_);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  auto contents = read_store(folder_);
  if (!contents) return tl::unexpected(std::move(contents.error()));
  auto store_key = key_for(folder_, *contents);
  if (!store_key) return tl::unexpected(std::move(store_key.error()));
  if (!*store_key) {
    if (auto made = create_key(folder_); !made) return made;
    // No entry was sealed under a key that is gone (key_for refuses that): the store starts on the new one.
    contents->key_id.reset();
    // Reads the key from disk again, because create_key also succeeds when someone else's key file
    // was already there; sealing must use the key that is on disk. With the id reset, key_for has
    // no old id to compare against.
    store_key = key_for(folder_, *contents);
    if (!store_key) return tl::unexpected(std::move(store_key.error()));
    if (!*store_key) return fail("the key file {} vanished as it was made", key_file(folder_).string());
  }
  auto sealed = seal_entry((*store_key)->entries, associated_data(service(), key), value.view());
  if (!sealed) return tl::unexpected(std::move(sealed.error()));
  Entry fresh{service(), std::string(key), base64_encode(sealed->nonce), base64_encode(sealed->sealed)};
  bool replaced = false;
  // Runs through the whole list without stopping at the first match, so if a file holds the same
  // name twice, both entries get the new value and get cannot find an old one.
  for (auto& e : contents->entries) {
    if (e.service == service() && e.key == key) {
      e = fresh;
      replaced = true;
    }
  }
  if (!replaced) contents->entries.push_back(std::move(fresh));
  return write_store(folder_, (*store_key)->id, contents->entries);
}

// Needs no key file, since entries are dropped unopened. Removing a name that is not there
// succeeds. After the last entry goes, the store file remains with an empty list, and key_for then
// accepts a missing key file.
Status FileSecretStore::remove(std::string_view key) {
  std::error_code ec;
  // Returning early spares the lock from failing on a folder that was never made.
  if (!fs::exists(fs::symlink_status(store_file(folder_), ec))) return {};
  auto lock = FolderLock::take(folder_);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  auto contents = read_store(folder_);
  if (!contents) return tl::unexpected(std::move(contents.error()));
  const auto before = contents->entries.size();
  std::erase_if(contents->entries, [&](const Entry& e) { return e.service == service() && e.key == key; });
  // An unchanged list is not rewritten. The key id is absent when the store file went away between
  // the check above and the lock. The old id is written back as it was, so the remaining entries
  // stay tied to their key.
  if (contents->entries.size() == before || !contents->key_id) return {};
  return write_store(folder_, *contents->key_id, contents->entries);
}

Result<size_t> FileSecretStore::remove_leftovers(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return size_t{0};
  // Writers hold this same lock while their temporary files exist, so whatever is found once it is
  // taken belongs to a write that ended early.
  auto lock = FolderLock::take(folder);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  auto removed = remove_atomic_leftovers(folder);
  if (!removed)
    return fail(std::move(removed.error().error()).context("clear the credential store's folder"));
  return *removed;
}

// Lists names without touching the key file, so it works even when the secrets cannot be opened.
// Sorting hides the file's order, in which new entries go last.
Result<std::vector<std::string>> FileSecretStore::keys() const {
  auto contents = read_store(folder_);
  if (!contents) return tl::unexpected(std::move(contents.error()));
  std::vector<std::string> out;
  for (const auto& e : contents->entries) {
    if (e.service == service()) out.push_back(e.key);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qv::credentials
