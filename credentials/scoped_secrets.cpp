// Named secrets per scope, with the global scope as the fall-back of every other scope.
#include "credentials/vault.hpp"

namespace qv::credentials {

// Looks in the given scope alone, with no fall-back to global. An absent scope and an absent name
// end in the same error.
Result<std::string> Vault::get_scoped(const Scope& scope, std::string_view name) const {
  return read_unlocked([&](const Unlocked& u) -> Result<std::string> {
    auto s = u.payload.envs.find(scope);
    if (s != u.payload.envs.end()) {
      auto v = s->second.find(std::string(name));
      if (v != s->second.end()) return v->second;
    }
    return fail("Key not found: {}", name);
  });
}

// Walks resolution_order and returns the first hit, so a scope's own value hides a global one of
// the same name, even when that value is empty.
Result<std::string> Vault::resolve(const Scope& scope, std::string_view name) const {
  return read_unlocked([&](const Unlocked& u) -> Result<std::string> {
    for (const auto& candidate : scope.resolution_order()) {
      auto s = u.payload.envs.find(candidate);
      if (s == u.payload.envs.end()) continue;
      auto v = s->second.find(std::string(name));
      if (v != s->second.end()) return v->second;
    }
    return fail("Key not found: {}", name);
  });
}

Result<std::map<std::string, std::string>> Vault::env_for(const Scope& scope) const {
  return read_unlocked([&](const Unlocked& u) -> Result<std::map<std::string, std::string>> {
    std::map<std::string, std::string> out;
    const auto order = scope.resolution_order();
    // Runs from least to most specific so that later writes win: global A=1, B=2 and project A=9
    // give A=9, B=2.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      auto s = u.payload.envs.find(*it);
      if (s == u.payload.envs.end()) continue;
      for (const auto& [name, value] : s->second) out[name] = value;
    }
    return out;
  });
}

Result<std::vector<Scope>> Vault::list_scopes() const {
  return read_unlocked([](const Unlocked& u) -> Result<std::vector<Scope>> {
    std::vector<Scope> out;
    // The map is keyed by scope, so the list is ordered and free of duplicates.
    for (const auto& [scope, names] : u.payload.envs) out.push_back(scope);
    return out;
  });
}

// Returns names without their values. An unknown scope gives an empty list, where get_scoped would
// fail.
Result<std::vector<std::string>> Vault::list_scoped_keys(const Scope& scope) const {
  return read_unlocked([&](const Unlocked& u) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    auto s = u.payload.envs.find(scope);
    if (s != u.payload.envs.end()) {
      for (const auto& [name, value] : s->second) out.push_back(name);
    }
    return out;
  });
}

Status Vault::set_scoped(const Scope& scope, std::string_view name, std::string_view value) {
  // Checked before mutate, so a refused name neither touches the payload nor leaves a record.
  if (auto valid = validate_env_key(name); !valid) return valid;
  return mutate([&](Payload& p) -> Status {
    // operator[] creates the scope's map on its first secret; an existing value is replaced.
    p.envs[scope].insert_or_assign(std::string(name), std::string(value));
    // The record holds scope and name, as in "entity:acme/API_KEY", but not the value.
    p.record("secret.set", fmt::format("{}/{}", scope.to_string(), name), clock());
    return {};
  });
}

Status Vault::delete_scoped(const Scope& scope, std::string_view name) {
  return mutate([&](Payload& p) -> Status {
    auto s = p.envs.find(scope);
    if (s != p.envs.end()) {
      s->second.erase(std::string(name));
      // A scope left without names is removed, otherwise list_scopes would still return it.
      if (s->second.empty()) p.envs.erase(s);
    }
    p.record("secret.deleted", fmt::format("{}/{}", scope.to_string(), name), clock());
    return {};
  });
}

}  // namespace qv::credentials
