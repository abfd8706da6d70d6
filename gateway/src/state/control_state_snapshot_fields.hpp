/*
 * Ties each member name of the snapshot's JSON document to the struct field that holds its value,
 * in the order the struct declares them. The specialization must be seen before anything uses
 * RecordFields for the snapshot, so control_state_snapshot.cpp includes it ahead of its codec
 * macro.
 */
#pragma once
// The snapshot document's field table, for the two files that write the document: its codec, and
// the text made straight from the live world.

#include "gateway/src/state/control_state_snapshot.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::ControlStateSnapshot> {
  using T = qv::gateway::ControlStateSnapshot;
  static constexpr std::string_view name = "ControlStateSnapshot";
  // The document may also be a plain array, where only the position tells the values apart: the
  // first is `departments`, the second `tasks`. Moving an entry in `fields` would change what such
  // an array means.
  static constexpr bool array_form = true;
  // `snapshot_from_json` looks for "tasks" and "raw_captures" by the same literal names; renamed
  // only here, long lists under the new name would no longer be split across threads. A list it
  // cuts out leaves "[]" behind, so the required `tasks` is still present.
  static constexpr auto fields = std::make_tuple(
      required("departments", &T::departments), required("tasks", &T::tasks),
      required("entities", &T::entities), defaulted("missions", &T::missions),
      required("llm_providers", &T::llm_providers), required("llm_models", &T::llm_models),
      required("llm_mode", &T::llm_mode), required("current_model_display", &T::current_model_display),
      required("cloud_config", &T::cloud_config), required("storage_backends", &T::storage_backends),
      required("storage_items", &T::storage_items), required("orchestration_rules", &T::orchestration_rules),
      defaulted("agent_messages", &T::agent_messages), defaulted("agent_groups", &T::agent_groups),
      defaulted("agents", &T::agents), defaulted("director_states", &T::director_states),
      defaulted("action_events", &T::action_events), defaulted("operator_feed", &T::operator_feed),
      defaulted("mission_metrics", &T::mission_metrics),
      defaulted("routing_task_kind_overrides", &T::routing_task_kind_overrides),
      defaulted("routing_model_tier_overrides", &T::routing_model_tier_overrides),
      defaulted("entity_connections", &T::entity_connections),
      defaulted("entity_connection_sessions", &T::entity_connection_sessions),
      defaulted("entity_connection_events", &T::entity_connection_events),
      defaulted("approvals", &T::approvals), defaulted("entity_files", &T::entity_files),
      defaulted("chat_attachments", &T::chat_attachments), defaulted("raw_captures", &T::raw_captures),
      defaulted("external_agent_runs", &T::external_agent_runs),
      defaulted("verifications", &T::verifications));
};
