// The chat tools that show and change heartbeats. They work on the heartbeat store only; the ticker
// picks up a change on its next tick.

#include <algorithm>

#include "common/ids.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "gateway/src/chat/knowledge_support.hpp"
#include "gateway/src/chat/knowledge_tools.hpp"
#include "gateway/src/chat/tool_args.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_visibility.hpp"
#include "gateway/src/store/cron.hpp"
#include "gateway/src/store/heartbeat_schedule.hpp"
#include "gateway/src/store/heartbeat_store.hpp"
#include "gateway/src/world/heartbeat_targets.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::chat {
namespace {

struct ManageHeartbeatArgs {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string action;
  std::optional<std::string> target_kind;
  std::optional<std::string> target_id;
  std::optional<std::string> director_id;
  std::optional<std::string> cron;
  std::optional<uint64_t> cadence_secs;
  std::optional<std::string> condition;
};

}  // namespace
}  // namespace qv::gateway::chat

template <>
struct qv::json::RecordFields<qv::gateway::chat::ManageHeartbeatArgs> {
  using R = qv::gateway::chat::ManageHeartbeatArgs;
  static constexpr std::string_view name = "ManageHeartbeatArgs";
  static constexpr bool array_form = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr bool array_length_counts_values = true;
  static constexpr auto fields =
      std::make_tuple(optional("id", &R::id), optional("name", &R::name), required("action", &R::action),
                      optional("target_kind", &R::target_kind), optional("target_id", &R::target_id),
                      optional("director_id", &R::director_id), optional("cron", &R::cron),
                      optional("cadence_secs", &R::cadence_secs), optional("condition", &R::condition));
};

namespace qv::gateway::chat {
namespace {

using namespace knowledge;
namespace asio = boost::asio;
using tools::ToolResult;

using TargetScope = HeartbeatTargets;

// What a turn may see of heartbeat targets.
TargetScope target_scope(const ChatToolScope& scope) {
  if (!scope.state.control_state) return TargetScope{};
  return visible_heartbeat_targets(*scope.state.control_state, scope.workspace_id, scope.actor);
}

bool target_visible(const std::optional<std::string>& target_kind,
                    const std::optional<std::string>& target_id, const TargetScope& targets) {
  return heartbeat_target_visible(target_kind, target_id, targets);
}

// A beat of this workspace (or of none) whose target this turn may see.
bool beat_in_scope(const Heartbeat& beat, const ChatToolScope& scope, const TargetScope& targets) {
  if (beat.workspace_id && *beat.workspace_id != scope.workspace_id) return false;
  return target_visible(beat.target_kind, beat.target_id, targets);
}

Json string_enum(std::vector<std::string> values) {
  Json p = Json::object();
  p["type"] = "string";
  p["enum"] = std::move(values);
  return p;
}

Json plain(std::string_view type) {
  Json p = Json::object();
  p["type"] = std::string(type);
  return p;
}

Json manage_schema() {
  Json cron = plain("string");
  cron["description"] = "Six-field UTC cron expression.";
  Json cadence = plain("integer");
  cadence["minimum"] = 1;
  return object_schema(
      {{"id", plain("string")},
       {"name", plain("string")},
       {"action", string_enum({"create", "pause", "resume", "reschedule", "run_now", "delete"})},
       {"target_kind", string_enum({"entity", "mission", "global"})},
       {"target_id", plain("string")},
       {"director_id", plain("string")},
       {"cron", std::move(cron)},
       {"cadence_secs", std::move(cadence)},
       {"condition", plain("string")}},
      {"action"});
}

class ListHeartbeatsTool final : public FixedTool {
 public:
  explicit ListHeartbeatsTool(ChatToolScope scope)
      : FixedTool(
            "list_heartbeats",
            "List recurring automations visible in this workspace, including whether they are enabled and "
            "their next fire time.",
            empty_object_schema),
        scope_(std::move(scope)) {}

  asio::awaitable<Result<ToolResult>> execute(Json) const override {
    auto store = services_or_none(scope_.state.world_services).heartbeats;
    if (!store) co_return tool_err("heartbeat store unavailable");
    auto listed = co_await store->list_all();
    // The entity lock cannot be held across the query; the targets are read right after it.
    const TargetScope targets = target_scope(scope_);
    Json beats = Json::array();
    for (const auto& b : listed ? *listed : std::vector<Heartbeat>{}) {
      if (!beat_in_scope(b, scope_, targets)) continue;
      Json e = Json::object();
      e["id"] = b.id;
      e["name"] = b.name;
      e["enabled"] = b.enabled;
      e["target_kind"] = b.target_kind;
      e["target_id"] = text_or_null(b.target_id);
      e["cron"] = text_or_null(b.cron);
      e["cadence_secs"] = b.cadence_secs ? Json(*b.cadence_secs) : Json(nullptr);
      e["next_fire_at"] = text_or_null(b.next_fire_at);
      e["condition"] = text_or_null(b.condition);
      beats.push_back(std::move(e));
    }
    Json out = Json::object();
    out["ok"] = true;
    out["heartbeats"] = std::move(beats);
    co_return tool_ok(out);
  }

 private:
  ChatToolScope scope_;
};

bool cron_parses(const std::string& expression) {
  return CronSchedule::parse(expression).has_value();
}

// A cadence whose next fire time the clock cannot hold is refused rather than stored.
std::optional<std::string> cadence_problem(const std::optional<uint64_t>& cadence, Timestamp now) {
  if (!cadence) return std::nullopt;
  if (*cadence == 0) return "cadence_secs must be greater than zero";
  if (!add_cadence(now, *cadence)) return "cadence_secs is too large";
  return std::nullopt;
}

Json update_output(const Heartbeat& b) {
  Json out = Json::object();
  out["ok"] = true;
  out["id"] = b.id;
  out["kind"] = "heartbeat_update";
  out["name"] = b.name;
  out["enabled"] = b.enabled;
  out["next_fire_at"] = text_or_null(b.next_fire_at);
  return out;
}

class ManageHeartbeatTool final : public FixedTool {
 public:
  explicit ManageHeartbeatTool(ChatToolScope scope)
      : FixedTool("manage_heartbeat",
                  "Create, pause, resume, reschedule, run now, or delete a recurring heartbeat. Use "
                  "list_heartbeats "
                  "first when the user refers to one by name; destructive deletion requires an explicit ask.",
                  manage_schema),
        scope_(std::move(scope)) {}

  asio::awaitable<Result<ToolResult>> execute(Json arguments) const override {
    auto read = read_tool_args<ManageHeartbeatArgs>(arguments);
    if (!read) co_return tool_err("invalid args: " + read.error().message());
    const ManageHeartbeatArgs& args = *read;
    auto store = services_or_none(scope_.state.world_services).heartbeats;
    if (!store) co_return tool_err("heartbeat store unavailable");
    const Timestamp now = system_clock()->now();
    const TargetScope targets = target_scope(scope_);

    Heartbeat beat;
    const bool new_beat = ascii_iequals(args.action, "create");
    if (new_beat) {
      const std::string name(args.name ? trim_unicode(*args.name) : std::string_view());
      if (name.empty()) co_return fail("name is required");
      if (!args.cron && !args.cadence_secs) co_return tool_err("provide cron or cadence_secs");
      if (auto problem = cadence_problem(args.cadence_secs, now)) co_return tool_err(*problem);
      if (args.cron && !cron_parses(*args.cron)) co_return tool_err("invalid cron expression");
      const std::string target_kind = args.target_kind.value_or("global");
      // The model names the target; it must be one of this turn's own.
      if (!target_visible(target_kind, args.target_id, targets)) {
        co_return tool_err("heartbeat target was not found in this workspace");
      }
      beat.id = "hb_" + new_uuid();
      beat.workspace_id = scope_.workspace_id;
      beat.name = name;
      beat.enabled = true;
      beat.target_kind = target_kind;
      beat.target_id = args.target_id;
      beat.director_id = args.director_id.value_or("operations");
      beat.cron = args.cron;
      beat.cadence_secs = args.cadence_secs;
      beat.condition = args.condition;
      beat.created_at = format_rfc3339(now);
    } else {
      auto listed = co_await store->list_all();
      const std::string wanted_name(args.name ? trim_unicode(*args.name) : std::string_view());
      std::vector<Heartbeat> matches;
      for (auto& b : listed ? *listed : std::vector<Heartbeat>{}) {
        if (!beat_in_scope(b, scope_, targets)) continue;
        // A beat of no workspace and no target serves every workspace: only the operator's own
        // workspace may change it, so one tenant cannot pause or delete it for all.
        if (!b.workspace_id && !b.target_id && scope_.workspace_id != "default") continue;
        const bool by_id = args.id && *args.id == b.id;
        const bool by_name = args.name && ascii_iequals(wanted_name, b.name);
        if (by_id || by_name) matches.push_back(std::move(b));
      }
      if (matches.empty()) co_return tool_err("heartbeat was not found in this workspace");
      if (matches.size() > 1) co_return tool_err("multiple heartbeats matched; use id");
      beat = std::move(matches.front());
    }

    const std::string action = ascii_lower(trim_unicode(args.action));
    // What the change is made against: written only while the stored beat is still this one.
    const std::string seen_updated_at = beat.updated_at;
    const std::optional<std::string> seen_next_fire_at = beat.next_fire_at;
    if (action == "pause") {
      beat.enabled = false;
    } else if (action == "resume") {
      beat.enabled = true;
    } else if (action == "run_now") {
      beat.enabled = true;
      beat.next_fire_at.reset();
    } else if (action == "reschedule") {
      if (!args.cron && !args.cadence_secs) co_return tool_err("reschedule requires cron or cadence_secs");
      if (args.cron && !cron_parses(*args.cron)) co_return tool_err("invalid cron expression");
      if (auto problem = cadence_problem(args.cadence_secs, now)) co_return tool_err(*problem);
      if (args.cron) beat.cron = args.cron;
      if (args.cadence_secs) beat.cadence_secs = args.cadence_secs;
      beat.next_fire_at.reset();
    } else if (action == "delete") {
      auto removed = co_await store->remove(beat.id);
      if (!removed) co_return fail(std::move(removed.error()));
      Json out = Json::object();
      out["ok"] = true;
      out["id"] = beat.id;
      out["kind"] = "heartbeat_delete";
      co_return tool_ok(out);
    } else if (action != "create") {
      co_return tool_err(fmt::format("unsupported heartbeat action '{}'", action));
    }

    if (beat.enabled && !beat.next_fire_at) {
      if (auto next = heartbeat_store::next_fire_at(beat, now)) beat.next_fire_at = schedule_time_text(*next);
    }
    beat.updated_at = format_rfc3339(now);
    if (new_beat) {
      auto stored = co_await store->upsert(beat);
      if (!stored) co_return fail(std::move(stored.error()));
      co_return tool_ok(update_output(beat));
    }
    // A change of the beat's definition only, as the heartbeat routes make it: never over another
    // change made since it was read, never over a fire under way, and never bringing back a beat
    // deleted meanwhile.
    auto written =
        co_await store->update_definition(beat, seen_updated_at, beat.next_fire_at != seen_next_fire_at, now);
    if (!written) co_return fail(std::move(written.error()));
    if (!*written) {
      auto still = co_await store->get(beat.id);
      if (still && !*still) co_return tool_err("heartbeat was not found in this workspace");
      co_return tool_err("the heartbeat changed or is firing right now: read it again and retry");
    }
    co_return tool_ok(update_output(beat));
  }

 private:
  ChatToolScope scope_;
};

}  // namespace

std::shared_ptr<const tools::Tool> make_list_heartbeats_tool(const ChatToolScope& scope) {
  return std::make_shared<ListHeartbeatsTool>(scope);
}

std::shared_ptr<const tools::Tool> make_manage_heartbeat_tool(const ChatToolScope& scope) {
  return std::make_shared<ManageHeartbeatTool>(scope);
}

}  // namespace qv::gateway::chat
