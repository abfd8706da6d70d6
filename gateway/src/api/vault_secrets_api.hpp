#pragma once
// The reading of a vault route's `scope` parameter, shared by every route that takes one.

#include <optional>
#include <string>

#include "credentials/scope.hpp"
#include "gateway/src/api/vault_api.hpp"

namespace qv::gateway::api::vault_api {

// An absent scope is the global scope; a given one is read by Scope::from_str, whose refusal is
// answered 400 with its own message. Checked before the vault is consulted.
Extracted<credentials::Scope> scope_param(const std::optional<std::string>& text);

}  // namespace qv::gateway::api::vault_api
