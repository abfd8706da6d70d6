/*
 * Keeps secret text from outliving its owner and builds its masked display form. Moves copy the
 * text and then wipe the source, while both assignments first wipe the value they replace. All of
 * this goes through wipe_string, which overwrites the buffer before emptying it.
 */
#include "credentials/secret.hpp"

#include <openssl/crypto.h>

#include "common/crypto.hpp"
#include "common/unicode.hpp"

namespace qv::credentials {

void wipe_bytes(void* data, size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void wipe_string(std::string& s) {
  // The buffer holds capacity() + 1 bytes; the short-string buffer is inside the object itself.
  wipe_bytes(s.data(), s.capacity());
  s.clear();
}

// `text` is an lvalue here, so value_ copies it and the source still holds its bytes until the
// wipe.
SecretString::SecretString(std::string&& text) : value_(text) {
  wipe_string(text);
}

SecretString::SecretString(SecretString&& other) noexcept : value_(other.value_) {
  other.wipe();
}

SecretString& SecretString::operator=(const SecretString& other) {
  // Without this check, self-assignment would wipe the value it is about to copy.
  if (this != &other) {
    // Assignment may free the old buffer to get a larger one, so the old text must be wiped first.
    wipe();
    value_ = other.value_;
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe();
    value_ = other.value_;
    other.wipe();
  }
  return *this;
}

bool operator==(const SecretString& a, const SecretString& b) {
  return constant_time_equal(a.value_, b.value_);
}

std::optional<std::string> mask_secret_tail(std::string_view secret) {
  std::string_view trimmed = trim_unicode(secret);
  if (trimmed.empty()) return std::nullopt;
  std::string mask = "\u2026";
  constexpr size_t kShown = 4;
  constexpr size_t kMinimumForTail = 12;
  auto chars = utf8_chars(trimmed);
  // Offsets count bytes, so the cut never splits a character: "abcdefghijkl" has 12, the tail
  // starts at index 8 and the mask ends in "ijkl".
  if (chars.size() >= kMinimumForTail) mask.append(trimmed.substr(chars[chars.size() - kShown].offset));
  return mask;
}

}  // namespace qv::credentials

bool qv::json::Codec<qv::credentials::SecretString>::read(JsonReader& r, qv::credentials::SecretString& out) {
  std::string text;
  if (!r.read_string(text)) return false;
  out = qv::credentials::SecretString(std::move(text));
  return true;
}
