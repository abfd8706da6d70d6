#include "gateway/src/entity/entity_creator.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <initializer_list>

#include <spdlog/logger.h>

#include "common/blocking_pools.hpp"
#include "common/ids.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "common/work_scope.hpp"
#include "gateway/src/config/routing.hpp"
#include "gateway/src/identity/workspace_creator.hpp"
#include "gateway/src/mirror/entity_folder.hpp"
#include "gateway/src/policy/host_gate.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_enrichment.hpp"
#include "gateway/src/state/entity_readiness.hpp"
#include "gateway/src/store/entity_store.hpp"
#include "gateway/src/world/feed_appender.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/heartbeat_defaults.hpp"
#include "gateway/src/world/held_in_rows.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway {
namespace {

using boost::asio::awaitable;

bool counts(const std::optional<std::string>& field) {
  return field && !trim_unicode(*field).empty();
}

// Trimmed of white space, then of dashes, then of colons, then of white space; five bytes or fewer
// say nothing.
std::optional<std::string> clean(std::string_view text) {
  text = trim_unicode(text);
  while (!text.empty() && text.front() == '-') text.remove_prefix(1);
  while (!text.empty() && text.back() == '-') text.remove_suffix(1);
  while (!text.empty() && text.front() == ':') text.remove_prefix(1);
  while (!text.empty() && text.back() == ':') text.remove_suffix(1);
  text = trim_unicode(text);
  if (text.size() <= 5) return std::nullopt;
  return std::string(text);
}

// The text after the first of `labels` written as "<label>:" (any ASCII case), up to the next label
// of any section.
std::optional<std::string> extract_labeled_section(std::string_view text,
                                                   std::initializer_list<std::string_view> labels) {
  static constexpr std::string_view kEndMarkers[] = {
      "profile:", "about:",           "summary:",         "goals:", "goal:",       "active context:",
      "context:", "current context:", "operating rules:", "rules:", "constraints:"};
  const std::string lower = ascii_lower(text);
  for (std::string_view label : labels) {
    const std::string needle = std::string(label) + ":";
    const size_t at = lower.find(needle);
    if (at == std::string::npos) continue;
    const size_t start = at + needle.size();
    const std::string_view rest = std::string_view(lower).substr(start);
    size_t end = rest.size();
    for (std::string_view marker : kEndMarkers) {
      const size_t p = rest.find(marker);
      if (p != std::string_view::npos && p != 0) end = std::min(end, p);
    }
    return clean(text.substr(start, end));
  }
  return std::nullopt;
}

Entity build_entity(const std::string& workspace_id, const CreateEntityRequest& request,
                    EnrichmentModel model) {
  Entity e;
  e.id = new_uuid();
  e.name = request.name;
  e.description = request.description;
  e.department = request.department;
  e.owner = workspace_id;
  e.status = request.status.value_or("Active");
  e.type = request.entity_type;
  e.dept = request.department.value_or("General");
  e.workspace_id = workspace_id;
  e.visibility = EntityVisibility::Workspace;
  e.stage = request.stage;
  std::string_view root =
      request.default_workspace_root ? trim_unicode(*request.default_workspace_root) : std::string_view();
  std::string slug = slugify_segment(root.empty() ? std::string_view(request.name) : root);
  e.path = derive_entity_path(workspace_id, slug);
  // The workspace's own project folder of that name, never a bare name: one would be found in
  // whatever folder the gateway was started from (an entity "etc" started from "/" would be /etc).
  if (!slug.empty())
    e.default_workspace_root = lossy_utf8(policy::project_folder(workspace_id, slug).string());
  if (request.setup) e.setup = *request.setup;
  EntityFoundation foundation = infer_entity_foundation(request.name, request.description);
  // The description given at creation says what the entity is, unless the set-up says it itself.
  if (!counts(e.setup.what_it_is) && request.description && counts(request.description)) {
    e.setup.what_it_is =
        foundation.profile ? *foundation.profile : std::string(trim_unicode(*request.description));
  }
  e.profile = std::move(foundation.profile);
  e.goals = std::move(foundation.goals);
  e.active_context = std::move(foundation.active_context);
  e.operating_rules = std::move(foundation.operating_rules);
  // What the request said, not what the entity became: the owner as given, not the workspace.
  e.enrichment = initial_enrichment(
      EnrichmentInputSnapshot{request.name, request.description, request.department, request.owner}, model);
  e.colour = pick_entity_colour(e.id);
  refresh_entity_readiness(e);
  return e;
}

// Only keyless providers count when nobody can say which keys are set.
struct NoModelKeys final : config::KeyAvailability {
  bool llm_secret_configured(std::string_view) const override { return false; }
};

Task enrichment_task(const Entity& entity) {
  Task t;
  t.id = new_uuid();
  t.title = "Enrich entity: " + entity.name;
  t.dept = entity.dept;
  t.status = TaskStatus::Queued;
  t.entity_id = entity.id;
  t.task_kind = std::string(kEnrichmentTaskKind);
  t.created_at = now_rfc3339(*system_clock());
  return t;
}

// Queues the entity's enrichment task unless one is already queued or running, with its feed event.
awaitable<void> queue_enrichment(ControlState& world, const WorldServices& services, const Entity& entity) {
  std::optional<HeldMaking<Task>> task = append_enrichment_task(world, entity);
  if (!task) co_return;
  // Logged there; the periodic pass carries the row when this write fails (keep_new_tasks).
  std::vector<HeldMaking<Task>> made;
  made.push_back(std::move(*task));
  co_await keep_new_tasks(world, services, made);
  co_await push_operator_feed(world, services, OperatorFeedKind::TaskCreated, made.front().made,
                              std::nullopt);
}

}  // namespace

// Asking the keychain blocks on its D-Bus round trip, so the question is put off the coroutine threads.
awaitable<EnrichmentModel> enrichment_model_for(const ServerState& state) {
  std::shared_ptr<const config::AppConfig> config = state.app_config;
  if (!config) co_return EnrichmentModel::SettingsNotLoaded;
  std::shared_ptr<const config::KeyAvailability> keys = state.model_keys;
  std::function<Result<bool>()> ask = [config, keys]() -> Result<bool> {
    static const NoModelKeys kNoKeys;
    return config::llm_ready_for_entity_enrichment(*config, keys ? *keys : kNoKeys);
  };
  boost::asio::thread_pool* pool = state.blocking_pools ? &state.blocking_pools->io() : nullptr;
  Result<bool> ready = co_await run_blocking_or_inline(pool, std::move(ask));
  co_return ready&&* ready ? EnrichmentModel::Usable : EnrichmentModel::RouteNotUsable;
}

bool enrichment_task_open(const Task& t, const std::string& entity_id) {
  return t.entity_id == entity_id && t.task_kind == kEnrichmentTaskKind &&
         (t.status == TaskStatus::Queued || t.status == TaskStatus::InProgress);
}

std::optional<HeldMaking<Task>> append_enrichment_task(ControlState& world, const Entity& entity) {
  return world.tasks.write_noted(
      [&](std::vector<Task>& tasks, ListEdits&) -> std::optional<HeldMaking<Task>> {
        if (std::any_of(tasks.begin(), tasks.end(),
                        [&](const Task& t) { return enrichment_task_open(t, entity.id); }))
          return std::nullopt;
        tasks.push_back(enrichment_task(entity));
        return hold_making(world.pending_tasks, tasks.back());
      });
}

EntityFoundation infer_entity_foundation(std::string_view name,
                                         const std::optional<std::string>& description) {
  EntityFoundation out;
  if (!description) return out;
  const std::string_view d = trim_unicode(*description);
  if (d.empty()) return out;
  const std::string lower = ascii_lower(d);
  out.profile = extract_labeled_section(d, {"profile", "about", "summary"});
  if (!out.profile && d.size() >= 24 && d.size() <= 280 && lower.find("goals:") == std::string::npos &&
      lower.find("context:") == std::string::npos && lower.find("rules:") == std::string::npos) {
    out.profile = clean(d);
  }
  out.goals = extract_labeled_section(d, {"goals", "goal"});
  out.active_context = extract_labeled_section(d, {"active context", "current context", "context"});
  out.operating_rules = extract_labeled_section(d, {"operating rules", "rules", "constraints"});
  // A profile that only repeats the name says nothing.
  if (out.profile && ascii_lower(*out.profile) == ascii_lower(name)) out.profile.reset();
  return out;
}

void refresh_entity_readiness(Entity& e) {
  const EntitySetup& s = e.setup;
  unsigned score = 0;
  std::vector<ReadinessItem> missing;
  auto check = [&](bool passed, unsigned weight, std::optional<ReadinessItem> item) {
    if (passed) {
      score += weight;
    } else if (item) {
      missing.push_back(*item);
    }
  };
  check(!trim_unicode(e.name).empty(), 10, std::nullopt);
  check(counts(s.what_it_is), 15, ReadinessItem::WhatItIs);
  check(counts(s.primary_goal) || counts(e.goals), 20, ReadinessItem::PrimaryGoal);
  check(counts(e.stage), 10, ReadinessItem::Stage);
  check(counts(s.success_criteria), 10, ReadinessItem::SuccessCriteria);
  check(!e.domains.empty() || counts(s.primary_domain) || counts(s.primary_email) || counts(s.repo_path), 15,
        ReadinessItem::Asset);
  unsigned stacks = 0;
  for (const auto* stack : {&s.backend_stack, &s.frontend_stack, &s.database_stack}) {
    if (counts(*stack)) ++stacks;
  }
  score += 6 * stacks;
  if (stacks == 0) missing.push_back(ReadinessItem::DirectorContext);
  e.readiness =
      make_readiness(static_cast<uint8_t>(score), std::move(missing), ReadinessAsker::EntityEndpoints);
}

std::optional<std::string> derive_entity_path(std::string_view workspace_id, std::string_view slug) {
  slug = trim_unicode(slug);
  if (slug.empty()) return std::nullopt;
  return "/spaces/" + std::string(workspace_id) + "/" + std::string(slug);
}

awaitable<tl::expected<Entity, int>> internal_create_entity(const ServerState& state, ControlState& world,
                                                            std::string workspace_id,
                                                            CreateEntityRequest request,
                                                            EntityCreationSteps steps) {
  if (request.owner && trim_unicode(*request.owner) != workspace_id) co_return tl::unexpected(403);
  const EnrichmentModel model = co_await enrichment_model_for(state);
  Entity entity = build_entity(workspace_id, request, model);

  // The folder is made off the runtime threads; its path is recorded when it could be made.
  std::optional<std::string> local_path;
  std::function<void()> folder = [&] {
    if (auto dir = mirror::ensure_entity_folder(workspace_id, entity)) local_path = dir->string();
  };
  co_await run_mirror_work(world, std::move(folder));
  entity.local_path = std::move(local_path);
  if (steps.complete) steps.complete(entity);

  // Not shown to other readers before it is committed (taken out first when it is refused).
  PendingHold<Entity> made;
  world.entities.write_noted([&](std::vector<Entity>& entities, ListEdits&) {
    entities.push_back(entity);
    made = PendingHold<Entity>::take(world.pending_entities, std::nullopt, entity);
  });
  const WorldServices& services = services_or_none(state.world_services);
  Status saved;
  if (steps.with_row && services.entities) {
    std::function<std::optional<Entity>()> latest = [&world, id = entity.id]() -> std::optional<Entity> {
      return world.entities.read_at(id, [&](const std::vector<Entity>& entities, size_t at) {
        // Deleted meanwhile: writing the caller's copy would bring the row back.
        if (at == Guarded<std::vector<Entity>>::npos) return std::optional<Entity>();
        return std::optional<Entity>(entities[at]);
      });
    };
    std::function<Status(memory::DbConnection&)> alongside = [&steps, &entity](memory::DbConnection& c) {
      return steps.with_row(c, entity.id);
    };
    saved = co_await services.entities->upsert_latest(std::move(latest), std::move(alongside));
    if (!saved)
      state_log()->warn("entity not created: its row could not be written entity_id={} error={}", entity.id,
                        saved.error().joined());
  } else {
    saved = co_await persist_current_entity_row(world, services, entity);
  }
  auto take_out = [&] {
    world.entities.write([&](std::vector<Entity>& entities) {
      std::erase_if(entities, [&](const Entity& e) {
        if (e.id != entity.id) return false;
        // A pass wrote its row while its making waited: the row goes too.
        if (held_change_reached_row(world.pending_entities, e, true)) ask_row_restore(RowKind::Entity, e.id);
        return true;
      });
    });
  };
  if (!saved) {
    note_store_failure(saved.error().joined());
    // Refused (logged there): taken out again before anything is made for it, so that it neither
    // shows nor is written by a later pass. Its mirror folder stays, empty.
    take_out();
    (void)co_await restore_refused_rows(world, services);
    co_return tl::unexpected(kEntityNotSaved);
  }
  if (steps.confirm) {
    if (Status confirmed = co_await steps.confirm(entity); !confirmed) {
      note_store_failure(confirmed.error().joined());
      // Its row goes too; should the table refuse that, the world keeps what the table holds.
      if (Status gone = co_await remove_entity_row(services, entity.id); !gone) {
        state_log()->error("an entity whose creation was refused keeps its row entity_id={} error={}",
                           entity.id, gone.error().joined());
        co_return tl::unexpected(kEntityNotSaved);
      }
      take_out();
      co_return tl::unexpected(kEntityNotSaved);
    }
  }
  made.release();

  if (services.heartbeats) {
    auto provisioned = co_await provision_default_heartbeats(services.heartbeats, entity, workspace_id);
    if (!provisioned) {
      state_log()->warn("default heartbeat provisioning failed entity_id={} error={}", entity.id,
                        provisioned.error().joined());
    }
  }
  if (model == EnrichmentModel::Usable) co_await queue_enrichment(world, services, entity);
  co_return entity;
}

}  // namespace qv::gateway
