#pragma once
// Accounts: the row of table `auth_users`, its public view, and the rules for usernames, passwords
// and one-time backup codes. The operations are methods of `AuthStore` (auth_store.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "gateway/src/identity/user_profile.hpp"

namespace qv::gateway::identity {

struct UserRow {
  std::string user_id;
  std::string username;
  std::string password_hash;  // Argon2id PHC string; empty when the account has no password
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::string workspace_id;
  std::vector<std::string> backup_code_hashes;  // PHC strings of the codes not yet used, in issue order
  std::optional<UserProfile> profile;
  std::string created_at;
  bool operator==(const UserRow&) const = default;
};

// What callers may see of an account: no hashes, no creation time.
struct AuthUser {
  std::string user_id;
  std::string username;
  std::string workspace_id;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<UserProfile> profile;
  bool operator==(const AuthUser&) const = default;
};

// An account just given a password, with its ten backup codes in plain text (shown once).
struct NewAccount {
  AuthUser user;
  std::vector<std::string> backup_codes;
};

AuthUser to_auth_user(const UserRow& row);

// 3 to 32 characters of ASCII letters, digits, ".", "_" and "-". Errors:
// "username must be 3–32 characters", "username may only contain letters, numbers, and . _ -".
Status validate_username(std::string_view name);
// The names of the built-in operator principals ("bearer", "anonymous"), whose local accounts carry
// the principal as their username; no other account may take them.
bool is_reserved_username(std::string_view normalised_name);
// At least 8 characters (not bytes): "password must be at least 8 characters".
Status validate_password(std::string_view password);

// Ten codes "XXXXX-XXXXX" of upper-case hex digits from the random source.
std::vector<std::string> gen_backup_codes();
// A typed code as it is hashed: trimmed and upper-cased.
std::string normalise_backup_code(std::string_view code);

}  // namespace qv::gateway::identity
