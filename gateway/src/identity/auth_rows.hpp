#pragma once
// Row mapping shared by the account store's source files; not part of its contract.

#include <optional>
#include <string>

#include "common/result.hpp"
#include "gateway/src/identity/accounts.hpp"
#include "gateway/src/identity/sessions_api_keys.hpp"
#include "memory/database.hpp"

namespace qv::gateway::identity::rows {

inline constexpr const char* kUserColumns =
    "user_id, username, password_hash, email, phone, workspace_id, backup_code_hashes, profile, created_at";

// A row selected with kUserColumns.
Result<UserRow> user_from(const memory::DbRow& row);
// The JSON text of a code-hash list, as stored.
std::string code_list_text(const std::vector<std::string>& hashes);
// INSERT of a whole account row, answering nothing when the id is taken (`on_conflict_nothing`).
std::string user_insert_sql(bool on_conflict_nothing);
memory::DbParams user_params(const UserRow& row);

inline constexpr const char* kSessionInsert =
    "INSERT INTO auth_sessions (token_hash, user_id, workspace_id, device_label, kind, key_id, created_at, "
    "expires_at, last_used_at, revoked) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, 0)";
// A fresh session row (30 days, last used now) for the token hash `th`, as kSessionInsert's params.
memory::DbParams new_session_params(const std::string& th, const std::string& user_id,
                                    const std::string& workspace_id,
                                    const std::optional<std::string>& device_label, Timestamp now);

memory::DbValue opt(const std::optional<std::string>& v);
std::optional<std::string> opt_text(const memory::DbRow& row, size_t i);

}  // namespace qv::gateway::identity::rows
