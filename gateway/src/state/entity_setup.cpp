/*
 * Gives EntitySetup its JSON form: a table of key and member pairs that serves both an object form
 * and an array form, with each key optional.
 */
#include "gateway/src/state/entity_setup.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::EntitySetup> {
  using T = qv::gateway::EntitySetup;
  static constexpr std::string_view name = "EntitySetup";
  static constexpr bool array_form = true;
  // The nine answers must all be there; only the workspace markers may be missing from the end.
  static constexpr size_t array_min_values = 9;
  // In the array form a value's place is its position here: nine answers, then the two workspace
  // markers. An array of nine values therefore ends at databaseStack.
  static constexpr auto fields = std::make_tuple(
      optional("whatItIs", &T::what_it_is), optional("primaryGoal", &T::primary_goal),
      optional("successCriteria", &T::success_criteria), optional("primaryDomain", &T::primary_domain),
      optional("primaryEmail", &T::primary_email), optional("repoPath", &T::repo_path),
      optional("backendStack", &T::backend_stack), optional("frontendStack", &T::frontend_stack),
      optional("databaseStack", &T::database_stack), optional("workspaceChoice", &T::workspace_choice),
      optional("workspaceAskedAt", &T::workspace_asked_at));
};

QV_JSON_RECORD_CODEC(qv::gateway::EntitySetup)
