#pragma once
// Secret text in memory. A `SecretString` overwrites its bytes with zeros when it is dropped, moved
// from or reassigned, so a password does not linger in freed memory; it compares in constant time and
// has no stream or format operator, so it cannot end up in a log line by accident.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/record.hpp"

namespace qv::credentials {

// Overwrites `size` bytes at `data` with zeros in a way the compiler may not optimise away.
void wipe_bytes(void* data, size_t size);
// Wipes the whole buffer of `s` (its capacity, not only its length) and empties it.
void wipe_string(std::string& s);

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : value_(text) {}
  // Takes the text and wipes what the source string kept.
  explicit SecretString(std::string&& text);
  SecretString(const char* text) : value_(text) {}  // NOLINT: literals in code and tests

  SecretString(const SecretString& other) : value_(other.value_) {}
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString() { wipe(); }

  std::string_view view() const { return value_; }
  const char* c_str() const { return value_.c_str(); }
  size_t size() const { return value_.size(); }
  bool empty() const { return value_.empty(); }
  // A plain copy for an API that needs std::string; the caller owns wiping it.
  std::string expose_copy() const { return value_; }

  void wipe() { wipe_string(value_); }

  // Constant time in the length of the texts (a length difference answers early).
  friend bool operator==(const SecretString& a, const SecretString& b);

 private:
  std::string value_;
};

// The display form of a secret: "…" (U+2026) and its last four characters, shown only when the
// trimmed secret has at least 12 characters (a shorter one gives the ellipsis alone, since four of
// its characters would give away too much of it); nothing for a blank secret. Characters are Unicode
// scalar values.
std::optional<std::string> mask_secret_tail(std::string_view secret);

}  // namespace qv::credentials

// JSON: a plain string; the temporary copy made while reading is wiped.
template <>
struct qv::json::Codec<qv::credentials::SecretString> {
  static void write(JsonWriter& w, const qv::credentials::SecretString& v) { w.string(v.view()); }
  static bool read(JsonReader& r, qv::credentials::SecretString& out);
};
