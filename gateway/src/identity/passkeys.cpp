/*
 * Reads and writes the `auth_passkeys` rows behind `AuthStore`, binding every value as a statement
 * parameter. Both inserts give the row a fresh id and the store clock's time. A database error
 * comes back as a failed result, whereas an update or delete that matches no row is not an error:
 * it is reported as false or as plain success, depending on the method. `add_unique_passkey` and
 * `replace_passkey_if` write only when a condition on the stored rows holds.
 */
#include "gateway/src/identity/passkeys.hpp"

#include "common/ids.hpp"
#include "gateway/src/identity/auth_store.hpp"
#include "memory/database.hpp"

namespace qv::gateway::identity {

namespace asio = boost::asio;
using memory::DbParams;

// Inserts without looking for a duplicate; `add_unique_passkey` is the variant that does.
asio::awaitable<Status> AuthStore::add_passkey(std::string user_id, std::string passkey_json) {
  DbParams params{new_uuid_simple(), std::move(user_id), std::move(passkey_json), now_rfc3339(*clock_)};
  auto created = co_await db_->execute(
      "INSERT INTO auth_passkeys (passkey_id, user_id, passkey_json, created_at) VALUES ($1, $2, $3, $4)",
      std::move(params));
  if (!created) co_return fail("create passkey: {}", created.error().joined());
  co_return Status{};
}

// True when inserted, false when a stored credential matched. The scan has no user filter, so a
// credential held by another account counts as well.
asio::awaitable<Result<bool>> AuthStore::add_unique_passkey(
    std::string user_id, std::string passkey_json, std::function<bool(const std::string&)> same_credential) {
  DbParams params{new_uuid_simple(), std::move(user_id), std::move(passkey_json), now_rfc3339(*clock_)};
  bool held = false;
  // The lambda borrows `params`, `held` and `same_credential` from this coroutine's frame, which
  // stays alive while the transaction is awaited.
  auto added = co_await db_->transaction([&](memory::DbConnection& db) -> Status {
    auto stored = db.query("SELECT passkey_json FROM auth_passkeys");
    if (!stored) return fail(std::move(stored.error()));
    for (const auto& row : *stored) {
      if (const std::string* text = row.text(0); text != nullptr && same_credential(*text)) {
        // A match is an ordinary outcome, not a failure: the work ends without an insert and
        // `held` carries the answer out.
        held = true;
        return {};
      }
    }
    auto inserted = db.execute(
        "INSERT INTO auth_passkeys (passkey_id, user_id, passkey_json, created_at) VALUES ($1, $2, $3, $4)",
        params);
    if (!inserted) return fail(std::move(inserted.error()));
    return {};
  });
  if (!added) co_return fail("create passkey: {}", added.error().joined());
  co_return !held;
}

// The query sets no order, so callers must not rely on one.
asio::awaitable<Result<std::vector<StoredPasskey>>> AuthStore::list_passkeys(std::string user_id) {
  DbParams params{std::move(user_id)};
  auto found = co_await db_->query(
      "SELECT passkey_id, user_id, passkey_json, created_at FROM auth_passkeys WHERE user_id = $1",
      std::move(params));
  if (!found) co_return fail(std::move(found.error()));
  std::vector<StoredPasskey> out;
  for (const auto& r : *found) {
    // Every field is required: one unreadable record fails the list rather than hiding a credential.
    if (!r.text(0) || !r.text(1) || !r.text(2) || !r.text(3)) {
      co_return fail("auth_passkeys row: a required field is missing");
    }
    // Column 1, the user id, is checked but not copied, since the caller supplied it.
    out.push_back(StoredPasskey{*r.text(0), *r.text(2), *r.text(3)});
  }
  co_return out;
}

asio::awaitable<Result<std::vector<std::string>>> AuthStore::list_passkey_json(std::string user_id) {
  auto listed = co_await list_passkeys(std::move(user_id));
  if (!listed) co_return fail(std::move(listed.error()));
  std::vector<std::string> out;
  for (auto& p : *listed) out.push_back(std::move(p.passkey_json));
  co_return out;
}

// Overwrites whatever is stored and succeeds even when no row has this id.
asio::awaitable<Status> AuthStore::update_passkey(std::string passkey_id, std::string passkey_json) {
  DbParams params{std::move(passkey_json), std::move(passkey_id)};
  auto updated = co_await db_->execute("UPDATE auth_passkeys SET passkey_json = $1 WHERE passkey_id = $2",
                                       std::move(params));
  if (!updated) co_return fail("update passkey: {}", updated.error().joined());
  co_return Status{};
}

// A compare-and-swap: the row changes only while its text still equals `expected`. If two callers
// read the same text and the first stores a different one, the second matches no row and gets
// false instead of undoing that change. An unknown id gives false too.
asio::awaitable<Result<bool>> AuthStore::replace_passkey_if(std::string passkey_id, std::string expected,
                                                            std::string passkey_json) {
  DbParams params{std::move(passkey_json), std::move(passkey_id), std::move(expected)};
  auto updated = co_await db_->execute(
      "UPDATE auth_passkeys SET passkey_json = $1 WHERE passkey_id = $2 AND passkey_json = $3",
      std::move(params));
  if (!updated) co_return fail("update passkey: {}", updated.error().joined());
  co_return *updated > 0;
}

// With the user id in the condition, another account's passkey stays put and gives false, just
// like an unknown id.
asio::awaitable<Result<bool>> AuthStore::delete_passkey(std::string user_id, std::string passkey_id) {
  DbParams params{std::move(passkey_id), std::move(user_id)};
  auto deleted = co_await db_->execute("DELETE FROM auth_passkeys WHERE passkey_id = $1 AND user_id = $2",
                                       std::move(params));
  if (!deleted) co_return fail("delete passkey: {}", deleted.error().joined());
  co_return *deleted > 0;
}

// Succeeds also when the user has no passkeys, so it can be repeated.
asio::awaitable<Status> AuthStore::delete_user_passkeys(std::string user_id) {
  DbParams params{std::move(user_id)};
  auto deleted = co_await db_->execute("DELETE FROM auth_passkeys WHERE user_id = $1", std::move(params));
  if (!deleted) co_return fail("delete passkeys: {}", deleted.error().joined());
  co_return Status{};
}

}  // namespace qv::gateway::identity
