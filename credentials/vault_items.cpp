// Items of a vault: each with its own key, sealed under the user key; the audit log and the password
// health report.
#include <cmath>
#include <unordered_map>

#include "credentials/breach.hpp"
#include "credentials/strength.hpp"
#include "credentials/vault.hpp"

namespace qv::credentials {

namespace {

// Applies to a list kept newest first, so cutting it to this length drops the oldest entries.
constexpr size_t kPasswordHistoryLimit = 20;
// 365 days of 86,400 seconds each, with no allowance for leap years.
constexpr auto kStaleAfter = std::chrono::seconds(31'536'000);

// Returns the first match, or null when there is none. The pointer refers into p.items and is no
// longer valid once that vector grows or loses an earlier element, so use it only within the same
// callback.
VaultItem* find_item(Payload& p, std::string_view id) {
  for (auto& item : p.items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

const VaultItem* find_item(const Payload& p, std::string_view id) {
  for (const auto& item : p.items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

// Opens in two steps: the user key unwraps the item's own key, and that key opens the secret. Only
// a failure to parse carries parse_context, which tells the callers apart; key and decryption
// errors pass through as they are.
Result<ItemSecret> open_item_secret(const VaultItem& item, const SecretKey& user_key,
                                    std::string_view parse_context) {
  auto item_key = unwrap_key(user_key, item.wrappedItemKey);
  if (!item_key) return fail(std::move(item_key.error()));
  auto plain = open(*item_key, item.secret);
  if (!plain) return fail(std::move(plain.error()));
  return with_context(json::from_json<ItemSecret>(plain->view()), std::string(parse_context));
}

// The JSON text is an unencrypted copy of the secret, so it is wiped before the result is
// returned, whether or not sealing worked.
Result<Sealed> seal_item_secret(const ItemSecret& secret, const SecretKey& item_key) {
  std::string text = json::to_json(secret);
  auto sealed = seal(item_key, text);
  wipe_string(text);
  return sealed;
}

// An absent password and an empty one count the same. Otherwise items with empty passwords would
// be reported as reusing one another's.
bool has_password(const ItemSecret& s) {
  return s.password && !s.password->empty();
}

}  // namespace

// Each call makes a new random item key, seals the secret with it and wraps it under user_key. One
// reading of the clock fills both createdAt and updatedAt, so they are equal on a new item. The
// sharedFrom slot is empty here; accept_share builds its own VaultItem to fill it.
Result<VaultItem> Vault::seal_new_item(const NewItem& item, const SecretKey& user_key) const {
  const std::string now = now_rfc3339(clock());
  const SecretKey item_key = SecretKey::random();
  auto secret = seal_item_secret(item.secret, item_key);
  if (!secret) return fail(std::move(secret.error()));
  auto wrapped = wrap_key(user_key, item_key);
  if (!wrapped) return fail(std::move(wrapped.error()));
  return VaultItem{random_uuid(),       item.kind,          item.name,     item.scope,
                   item.folder,         item.uris,          item.favorite, std::nullopt,
                   std::move(*wrapped), std::move(*secret), now,           now};
}

Result<std::string> Vault::add_item(const NewItem& item) {
  auto ids = add_items(std::vector<NewItem>{item});
  if (!ids) return fail(std::move(ids.error()));
  // On success add_items returns one id for each input, so the list has exactly one element here.
  return std::move(ids->front());
}

Result<std::vector<std::string>> Vault::add_items(const std::vector<NewItem>& items) {
  auto user = user_key();
  if (!user) return fail(std::move(user.error()));
  // Sealing happens before the write cycle so the vault's lock is held only for the file write.
  std::vector<VaultItem> sealed;
  // The ids follow the order of the input. If any item fails to seal, the function returns before
  // mutate and none of the batch is added.
  std::vector<std::string> ids;
  sealed.reserve(items.size());
  ids.reserve(items.size());
  for (const auto& item : items) {
    auto one = seal_new_item(item, *user);
    if (!one) return fail(std::move(one.error()));
    ids.push_back(one->id);
    sealed.push_back(std::move(*one));
  }
  auto done = mutate([&](Payload& p) -> Status {
    for (const auto& item : sealed) {
      p.items.push_back(item);
      p.record("item.created", item.name, clock());
    }
    return {};
  });
  if (!done) return fail(std::move(done.error()));
  return ids;
}

Result<ItemSecret> Vault::item_secret(std::string_view id) const {
  return read_unlocked([&](const Unlocked& u) -> Result<ItemSecret> {
    const VaultItem* item = find_item(u.payload, id);
    if (!item) return fail("item not found: {}", id);
    return open_item_secret(*item, u.user_key, "parse item secret");
  });
}

// The passwordHistory in the incoming secret is ignored and replaced by the stored one, so a
// caller can neither erase nor forge earlier entries.
Status Vault::update_item_secret(std::string_view id, ItemSecret secret) {
  auto user = user_key();
  if (!user) return fail(std::move(user.error()));
  return mutate([&](Payload& p) -> Status {
    VaultItem* item = find_item(p, id);
    if (!item) return fail("item not found: {}", id);
    // The old secret is opened inside the write cycle because the history must come from the
    // payload being changed.
    auto stored = open_item_secret(*item, *user, "parse existing item secret");
    if (!stored) return fail(std::move(stored.error()));
    auto history = std::move(stored->passwordHistory);
    // A non-empty old password goes to the front of the history when it is replaced or removed.
    // Going from "a" to "b", or from "a" to none, records "a"; saving "a" again adds nothing.
    if (has_password(*stored) && (!secret.password || !(*secret.password == *stored->password))) {
      history.insert(history.begin(), PasswordHistoryEntry{*stored->password, now_rfc3339(clock())});
    }
    // With 20 entries stored and one inserted there are 21, and the last one is dropped.
    if (history.size() > kPasswordHistoryLimit) history.resize(kPasswordHistoryLimit);
    secret.passwordHistory = std::move(history);
    // The item keeps its key, so wrappedItemKey stays valid and only the secret is sealed again.
    auto item_key = unwrap_key(*user, item->wrappedItemKey);
    if (!item_key) return fail(std::move(item_key.error()));
    auto sealed = seal_item_secret(secret, *item_key);
    if (!sealed) return fail(std::move(sealed.error()));
    // The item is first touched here, after the last step that can fail.
    item->secret = std::move(*sealed);
    item->updatedAt = now_rfc3339(clock());
    p.record("item.updated", item->name, clock());
    return {};
  });
}

Status Vault::update_item_metadata(std::string_view id, const ItemMetadataChange& change) {
  return mutate([&](Payload& p) -> Status {
    VaultItem* item = find_item(p, id);
    if (!item) return fail("item not found: {}", id);
    // A name made only of whitespace is refused before any field changes. A name such as " a " is
    // accepted and stored with its spaces.
    if (change.name) {
      if (change.name->find_first_not_of(" \t\n\r\f\v") == std::string::npos)
        return fail("item name must not be empty");
      item->name = *change.name;
    }
    // A field that is not set in the change keeps its stored value, while an empty list in uris
    // clears the stored one.
    if (change.folder) item->folder = *change.folder;
    if (change.uris) item->uris = *change.uris;
    if (change.favorite) item->favorite = *change.favorite;
    item->updatedAt = now_rfc3339(clock());
    p.record("item.updated", item->name, clock());
    return {};
  });
}

Status Vault::set_item_scope(std::string_view id, const Scope& scope) {
  return mutate([&](Payload& p) -> Status {
    VaultItem* item = find_item(p, id);
    if (!item) return fail("item not found: {}", id);
    item->scope = scope;
    item->updatedAt = now_rfc3339(clock());
    p.record("item.moved", fmt::format("{} \u2192 {}", item->name, scope.to_string()), clock());
    return {};
  });
}

Status Vault::delete_item(std::string_view id) {
  return mutate([&](Payload& p) -> Status {
    for (auto it = p.items.begin(); it != p.items.end(); ++it) {
      if (it->id == id) {
        // The name is copied first because erase destroys the item it belongs to. Returning
        // straight afterwards also matters, as the iterator is no longer valid.
        std::string name = it->name;
        p.items.erase(it);
        p.record("item.deleted", std::move(name), clock());
        return {};
      }
    }
    return fail("item not found: {}", id);
  });
}

Result<std::vector<ItemSummary>> Vault::list_items(const std::optional<Scope>& scope) const {
  return read_unlocked([&](const Unlocked& u) -> Result<std::vector<ItemSummary>> {
    std::vector<ItemSummary> out;
    for (const auto& item : u.payload.items) {
      // Without a scope every item is listed; with one, only items whose scope is equal to it.
      if (!scope || item.scope == *scope) out.push_back(summarize(item));
    }
    return out;
  });
}

Result<std::vector<std::pair<Scope, uint64_t>>> Vault::list_item_scopes() const {
  return read_unlocked([](const Unlocked& u) -> Result<std::vector<std::pair<Scope, uint64_t>>> {
    // The map merges equal scopes and gives the result a stable order. A scope without items does
    // not appear.
    std::map<Scope, uint64_t> counts;
    for (const auto& item : u.payload.items) ++counts[item.scope];
    return std::vector<std::pair<Scope, uint64_t>>(counts.begin(), counts.end());
  });
}

Result<std::vector<AuditEntry>> Vault::audit_log() const {
  return read_unlocked([](const Unlocked& u) -> Result<std::vector<AuditEntry>> {
    // Copies the log in reverse of its stored order.
    return std::vector<AuditEntry>(u.payload.audit.rbegin(), u.payload.audit.rend());
  });
}

Result<HealthReport> Vault::health_report() const {
  return read_unlocked([&](const Unlocked& u) -> Result<HealthReport> {
    // The item pointer refers into the unlocked payload and must not outlive this callback, so the
    // report takes copies of the text it needs.
    struct Candidate {
      const VaultItem* item;
      ItemSecret secret;
    };
    std::vector<Candidate> candidates;
    for (const auto& item : u.payload.items) {
      auto secret = open_item_secret(item, u.user_key, "parse item secret for health report");
      // One secret that cannot be opened fails the whole report, rather than giving a score that
      // leaves an item out.
      if (!secret) return fail(std::move(secret.error()));
      if (has_password(*secret)) candidates.push_back({&item, std::move(*secret)});
    }
    // The keys are views into the passwords held by candidates, so that vector must be complete
    // before counting starts and unchanged while the map is in use.
    std::unordered_map<std::string_view, uint64_t> uses;
    for (const auto& c : candidates) ++uses[c.secret.password->view()];
    const auto cutoff = clock().now() - kStaleAfter;

    HealthReport report;
    report.totalWithPasswords = candidates.size();
    // Counts items, not findings. A password can be listed as both weak and reused but adds one
    // here, so the count never exceeds the number of candidates and the subtraction in the score
    // cannot wrap.
    uint64_t flagged = 0;
    for (const auto& c : candidates) {
      auto flag = [&](std::string detail) {
        return ItemFlag{c.item->id, c.item->name, c.item->scope.to_string(), std::move(detail)};
      };
      const Strength strength = estimate_strength(c.secret.password->view());
      const bool weak = strength.score <= 2;
      if (weak) report.weak.push_back(flag(fmt::format("{} password", strength.label)));
      const uint64_t count = uses[c.secret.password->view()];
      // Each item sharing the password gets its own entry: three items with one password give
      // three entries and raise flagged by three.
      if (count >= 2) {
        report.reused.push_back(flag(fmt::format("Reused across {} items", count)));
        ++flagged;
        continue;
      }
      if (weak) {
        ++flagged;
        continue;
      }
      const auto updated = parse_rfc3339(c.item->updatedAt);
      // An updatedAt that cannot be parsed leaves the item unflagged instead of failing the
      // report.
      if (updated && *updated < cutoff) {
        report.stale.push_back(flag("Not changed in over a year"));
        ++flagged;
      }
    }
    if (!candidates.empty()) {
      // Halves round up: 100 * healthy / total, in integers.
      const uint64_t total = candidates.size();
      // With 8 candidates and 3 flagged this is (200 * 5 + 8) / 16 = 63, from 62.5. With no
      // candidates the division is skipped and the score keeps its default of 100.
      report.score = static_cast<uint8_t>((200 * (total - flagged) + total) / (2 * total));
    }
    return report;
  });
}

Result<std::vector<BreachTarget>> Vault::breach_scan_targets() const {
  return read_unlocked([](const Unlocked& u) -> Result<std::vector<BreachTarget>> {
    std::vector<BreachTarget> out;
    for (const auto& item : u.payload.items) {
      auto secret = open_item_secret(item, u.user_key, "parse item secret for breach scan");
      if (!secret) return fail(std::move(secret.error()));
      if (!has_password(*secret)) continue;
      // The target carries the two parts from breach_prefix_suffix in place of the password
      // itself. Items without a password were skipped above.
      auto [prefix, suffix] = breach_prefix_suffix(secret->password->view());
      out.push_back(
          BreachTarget{item.id, item.name, item.scope.to_string(), std::move(prefix), std::move(suffix)});
    }
    return out;
  });
}

}  // namespace qv::credentials
