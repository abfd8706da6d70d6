#pragma once
// Where a credential applies: everywhere (global), to one entity or to one project. Scopes order
// global first, then entities, then projects, identifiers byte by byte; that is the order of every
// map keyed by scope and of every list of scopes the vault returns.

#include <compare>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"
#include "common/result.hpp"

namespace qv::credentials {

class Scope {
 public:
  enum class Kind { Global, Entity, Project };

  // The global scope.
  Scope() = default;
  static Scope global() { return {}; }
  // The scope of an entity; fails with the message of validate_name.
  static Result<Scope> entity(std::string_view id);
  // Parses "global" (any case, or empty), "entity:<id>" or "project:<id>", around which white space
  // is ignored; the identifier must pass validate_name.
  static Result<Scope> from_str(std::string_view text);

  Kind kind() const { return kind_; }
  // Empty for the global scope.
  const std::string& id() const { return id_; }

  // "global", "entity:<id>", "project:<id>".
  std::string to_string() const;
  // "Global", "Entity · <id>", "Project · <id>".
  std::string label() const;
  // Where to look for a secret, most specific first: the scope itself, then global.
  std::vector<Scope> resolution_order() const;

  friend bool operator==(const Scope&, const Scope&) = default;
  friend std::strong_ordering operator<=>(const Scope& a, const Scope& b);

 private:
  Scope(Kind kind, std::string id) : kind_(kind), id_(std::move(id)) {}
  Kind kind_ = Kind::Global;
  std::string id_;
};

// A scope identifier: 1 to 128 bytes of ASCII letters, digits, '.', '_' and '-'.
Status validate_name(std::string_view name);
// A scoped secret's name: 1 to 256 bytes of ASCII letters, digits, '_' and '.', not starting with a digit.
Status validate_env_key(std::string_view name);

// Scoped secrets: scope -> (name -> value), both levels ordered. In JSON an object keyed by the
// scopes' text forms; keys are read through Scope::from_str, and two keys naming the same scope leave
// the later one's whole object.
using ScopedSecrets = std::map<Scope, std::map<std::string, std::string>>;

// One line of the item-scope listing: {"scope","label","itemCount"}.
struct ItemScopeEntry {
  std::string scope;
  std::string label;
  uint64_t itemCount = 0;
};
ItemScopeEntry item_scope_entry(const Scope& scope, uint64_t item_count);

}  // namespace qv::credentials

template <>
struct qv::json::Codec<qv::credentials::Scope> {
  static void write(JsonWriter& w, const qv::credentials::Scope& v) { w.string(v.to_string()); }
  static bool read(JsonReader& r, qv::credentials::Scope& out);
};

template <>
struct qv::json::Codec<qv::credentials::ScopedSecrets> {
  static void write(JsonWriter& w, const qv::credentials::ScopedSecrets& v);
  static bool read(JsonReader& r, qv::credentials::ScopedSecrets& out);
};

QV_JSON_CODEC(qv::credentials::ItemScopeEntry);
