// The world's constructor, destructor and the two ways a whole world is made. Apart from the rest of
// control_state.cpp because they instantiate every collection kept row by row (each one's
// construction, take-back and start-up path): together with the rest the file took over 20 s.

#include "gateway/src/state/control_state.hpp"

#include <utility>

#include "common/ids.hpp"
#include "common/unicode.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"

namespace qv::gateway {

// Defaulted here and not in the class, so that the members are built and torn down by code from
// this file alone.
ControlState::ControlState() = default;
ControlState::~ControlState() = default;

// Fills only the departments, one provider, one model and the two model settings; the other
// collections stay as the constructor left them.
std::shared_ptr<ControlState> ControlState::fresh(const std::string& provider, const std::string& base_url,
                                                  const std::string& default_model) {
  // Both ids are drawn before any list is filled, because the provider's id is needed twice: as
  // its own `id` and as the model's `provider_id`.
  const std::string provider_id = new_uuid();
  const std::string model_id = new_uuid();
  auto w = std::make_shared<ControlState>();
  // The ids are fixed texts, unlike the generated ones above. The whole list is assigned at once,
  // which a RowEditor does not allow, so this would stop compiling if departments became a
  // DurableList.
  w->departments.write([](auto& v) {
    v = {Department{.id = "1",
                    .name = "Strategy",
                    .icon = "\U0001F4CA",
                    .agents = 0,
                    .files = 0,
                    .status = "idle",
                    .color = "#8b5cf6"},
         Department{.id = "2",
                    .name = "Engineering",
                    .icon = "\u2699\uFE0F",
                    .agents = 0,
                    .files = 0,
                    .status = "idle",
                    .color = "#06b6d4"},
         Department{.id = "3",
                    .name = "IP & Legal",
                    .icon = "\U0001F4DC",
                    .agents = 0,
                    .files = 0,
                    .status = "idle",
                    .color = "#22c55e"}};
  });
  // The name keeps its case and only the type is lowered: "Local" gives the name "Local" and the
  // type "local". No row is queued by this call; `rows_to_write` hands the rows over later.
  w->llm_providers.assign_unwritten({LlmProvider{.id = provider_id,
                                                 .name = provider,
                                                 .provider_type = unicode_lower(provider),
                                                 .base_url = base_url,
                                                 .api_key_env = std::nullopt}});
  w->llm_models.assign_unwritten(
      {LlmModel{.id = model_id, .provider_id = provider_id, .name = default_model, .is_default = true}});
  w->llm_mode.write([](auto& v) { v = "balance"; });
  // Holds the model's name, not `model_id`, so it must stay the same text as the `name` given to
  // the model above.
  w->current_model_display.write([&](auto& v) { v = default_model; });
  return w;
}

// Takes the snapshot by value and moves each field out of it, so a caller that moves its snapshot
// in pays for no copy of the records. A snapshot field without a line here still compiles, but its
// data is dropped on loading.
std::shared_ptr<ControlState> ControlState::from_snapshot(ControlStateSnapshot s) {
  auto w = std::make_shared<ControlState>();
  const auto put = [](auto& member, auto& value) {
    // Chosen at compile time by the member's type. DurableList and DurableMap both offer
    // `assign_unwritten`; a list of three records is numbered 1, 2, 3, so the snapshot's order
    // becomes the row order.
    if constexpr (requires { member.assign_unwritten(std::move(value)); }) {
      // Kept in a table of its own: start-up writes it there once, when the table is new.
      member.assign_unwritten(std::move(value));
    } else {
      member.write([&](auto& v) { v = std::move(value); });
    }
  };
  // Nothing is checked between collections: a model whose `provider_id` matches no provider is
  // taken as it stands.
  put(w->departments, s.departments);
  put(w->tasks, s.tasks);
  put(w->entities, s.entities);
  put(w->missions, s.missions);
  put(w->llm_providers, s.llm_providers);
  put(w->llm_models, s.llm_models);
  put(w->llm_mode, s.llm_mode);
  put(w->current_model_display, s.current_model_display);
  put(w->cloud_config, s.cloud_config);
  put(w->storage_backends, s.storage_backends);
  put(w->storage_items, s.storage_items);
  put(w->orchestration_rules, s.orchestration_rules);
  put(w->agent_messages, s.agent_messages);
  put(w->agent_groups, s.agent_groups);
  put(w->agents, s.agents);
  put(w->director_states, s.director_states);
  put(w->action_events, s.action_events);
  // Nothing else can reach a world under construction.
  w->operator_feed.unlocked() = std::move(s.operator_feed);
  put(w->mission_metrics, s.mission_metrics);
  put(w->routing_task_kind_overrides, s.routing_task_kind_overrides);
  put(w->routing_model_tier_overrides, s.routing_model_tier_overrides);
  put(w->entity_connections, s.entity_connections);
  put(w->entity_connection_sessions, s.entity_connection_sessions);
  put(w->entity_connection_events, s.entity_connection_events);
  put(w->approvals, s.approvals);
  put(w->entity_files, s.entity_files);
  put(w->chat_attachments, s.chat_attachments);
  // Like the tasks, this list may have been decoded on several threads by `snapshot_from_json`; it
  // is moved on whole.
  put(w->raw_captures, s.raw_captures);
  put(w->external_agent_runs, s.external_agent_runs);
  put(w->verifications, s.verifications);
  return w;
}

}  // namespace qv::gateway
