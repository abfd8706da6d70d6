#pragma once
// The set-up answers of an entity: what it is, what it is for, how it is built, and where its work
// lives. Every answer is optional; the empty string is an answer.

#include <optional>
#include <string>

#include "common/json/record.hpp"

namespace qv::gateway {

struct EntitySetup {
  std::optional<std::string> what_it_is;
  std::optional<std::string> primary_goal;
  std::optional<std::string> success_criteria;
  std::optional<std::string> primary_domain;
  std::optional<std::string> primary_email;
  std::optional<std::string> repo_path;
  std::optional<std::string> backend_stack;
  std::optional<std::string> frontend_stack;
  std::optional<std::string> database_stack;
  // "repo", "local_folder" or "vault_only" as the workspace decision records it.
  std::optional<std::string> workspace_choice;
  // When the user was first asked where the work lives (RFC 3339).
  std::optional<std::string> workspace_asked_at;

  bool operator==(const EntitySetup&) const = default;
};

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::EntitySetup);
