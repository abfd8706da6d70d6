#pragma once
// Every cryptographic step of the vault: password to key (Argon2id), labelled sub-keys (HKDF-SHA256),
// authenticated sealing (AES-256-GCM) and sealed boxes addressed to an X25519 public key. Byte strings
// in records are standard Base64 with "=" padding, and only that form is read back.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"
#include "common/result.hpp"
#include "credentials/secret.hpp"

namespace qv::credentials {

using Bytes = std::vector<uint8_t>;

// Overwrites `data` with zeros in a way the compiler cannot drop.
inline void wipe(std::span<uint8_t> data) {
  wipe_bytes(data.data(), data.size());
}

// Plaintext that was opened from a seal; zeroed when dropped.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { wipe(bytes_); }

  const Bytes& bytes() const { return bytes_; }
  Bytes& mutable_bytes() { return bytes_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  size_t size() const { return bytes_.size(); }

 private:
  Bytes bytes_;
};

// Fills `out` from the operating system's secure random source (aborts if that ever fails, as a
// predictable key would be worse than stopping).
void fill_random(std::span<uint8_t> out);
// A uniform draw in [0, n) without modulo bias; n > 0.
uint32_t random_below(uint32_t n);
// A random version-4 UUID, lower-case hyphenated, drawn through `fill_random`.
std::string random_uuid();

// Replaces the random source on the calling thread while alive, so a test can make a byte-exact
// vault file. Nests; never use outside tests.
class ScopedRandomOverride {
 public:
  explicit ScopedRandomOverride(std::function<void(std::span<uint8_t>)> source);
  ~ScopedRandomOverride();
  ScopedRandomOverride(const ScopedRandomOverride&) = delete;
  ScopedRandomOverride& operator=(const ScopedRandomOverride&) = delete;

 private:
  std::function<void(std::span<uint8_t>)> previous_;
};

// Standard Base64 with padding.
std::string base64_encode(std::span<const uint8_t> data);
// Accepts only canonical padded standard Base64: no white space, no missing or surplus "=", no
// non-zero bits after the last byte.
Result<Bytes> base64_decode(std::string_view text);

// HKDF-SHA256 (RFC 5869). An empty salt means the all-zero salt of the hash's length.
Bytes hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info,
                  size_t length);

// 32 bytes of key material, zeroed when dropped. Never logged; stored only sealed under another key.
class SecretKey {
 public:
  static constexpr size_t kSize = 32;
  SecretKey() { bytes_.fill(0); }
  explicit SecretKey(std::span<const uint8_t, kSize> bytes);
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() { wipe(bytes_); }

  // Exactly 32 bytes, else `wrong_length_message`.
  static Result<SecretKey> from_bytes(std::span<const uint8_t> bytes, std::string_view wrong_length_message);
  static SecretKey random();

  std::span<const uint8_t, kSize> bytes() const { return bytes_; }
  // HKDF-SHA256 without salt, this key as input, `label` as info, 32 bytes out.
  SecretKey derive_subkey(std::string_view label) const;
  void clear() { wipe(bytes_); }

 private:
  std::array<uint8_t, kSize> bytes_;
};

// The sub-key labels of the key hierarchy.
inline constexpr std::string_view kLabelUserKeyWrap = "quorvessan/vault/user-key-wrap/v1";
inline constexpr std::string_view kLabelPayload = "quorvessan/vault/payload/v1";
inline constexpr std::string_view kLabelExport = "quorvessan/vault/export/v1";
inline constexpr std::string_view kLabelRecoveryCode = "quorvessan/vault/recovery-code/v1";
inline constexpr std::string_view kLabelSealedBox = "quorvessan/vault/sealed-box/v1";

// Argon2id parameters of a password-derived key.
struct KdfParams {
  std::string algorithm;
  uint32_t m_cost = 0;  // KiB
  uint32_t t_cost = 0;  // passes
  uint32_t p_cost = 0;  // lanes
  std::string salt_b64;

  // Argon2id, 64 MiB, 3 passes, 4 lanes, a fresh 16-byte salt.
  static KdfParams recommended();
  // Same algorithm and costs, a fresh 16-byte salt.
  KdfParams with_fresh_salt() const;
  // The 32-byte Argon2id (v1.3) output over `password` exactly as given. Costs and salt come from
  // files and backups, so beyond the limits below they are refused rather than run: memory at most
  // 1 GiB, at most 16 passes and 16 lanes, a salt of 16 to 64 bytes.
  Result<SecretKey> derive(std::string_view password) const;

  bool operator==(const KdfParams&) const = default;
};

inline constexpr uint32_t kMaxKdfMemoryKib = 1024 * 1024;
inline constexpr uint32_t kMaxKdfPasses = 16;
inline constexpr uint32_t kMaxKdfLanes = 16;
inline constexpr size_t kMinSaltBytes = 16;
inline constexpr size_t kMaxSaltBytes = 64;

// AES-256-GCM output: a 12-byte nonce and ciphertext followed by its 16-byte tag.
struct Sealed {
  std::string nonce_b64;
  std::string ciphertext_b64;
  bool operator==(const Sealed&) const = default;
};

// A `Sealed` addressed to an X25519 public key, with the sender's one-time public key.
struct SealedBox {
  std::string ephemeral_public_b64;
  std::string nonce_b64;
  std::string ciphertext_b64;
  bool operator==(const SealedBox&) const = default;
};

// A vault's X25519 key pair; the private key is zeroed when dropped.
struct KeyPair {
  SecretKey private_key;
  std::array<uint8_t, 32> public_key{};

  static KeyPair generate();
  // Computes the public key of a stored private key.
  static KeyPair from_private(const SecretKey& private_key);
  std::string public_key_b64() const { return base64_encode(public_key); }
};

// Seals `plaintext` under `key` with a fresh random nonce.
Result<Sealed> seal(const SecretKey& key, std::span<const uint8_t> plaintext);
Result<Sealed> seal(const SecretKey& key, std::string_view plaintext);
// Opens a seal; any wrong key or altered byte gives the one decryption-failed message, never partial data.
Result<SecretBytes> open(const SecretKey& key, const Sealed& sealed);
// Opens a sealed 32-byte key.
Result<SecretKey> unwrap_key(const SecretKey& key, const Sealed& sealed);
// A key is wrapped by sealing its bytes.
Result<Sealed> wrap_key(const SecretKey& key, const SecretKey& wrapped);

// The HKDF info of a sealed box: the label, then both public keys.
Bytes sealed_box_context(std::span<const uint8_t, 32> ephemeral_public,
                         std::span<const uint8_t, 32> recipient_public);
// Seals `plaintext` so that only the holder of the private key of `recipient_public_b64` can open it.
Result<SealedBox> seal_to_public(std::string_view recipient_public_b64, std::span<const uint8_t> plaintext);
Result<SecretBytes> open_from_private(const KeyPair& recipient, const SealedBox& box);

}  // namespace qv::credentials

QV_JSON_CODEC(qv::credentials::KdfParams);
QV_JSON_CODEC(qv::credentials::Sealed);
QV_JSON_CODEC(qv::credentials::SealedBox);
