#include "gateway/src/api/entities/source_ingest_api.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "common/blocking_pools.hpp"
#include "common/json/record.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/entity/entity_creator.hpp"
#include "gateway/src/entity/source_narrative.hpp"
#include "gateway/src/mirror/entity_folder.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway::api {
namespace {

struct IngestEntitySourceRequest {
  std::string url;
  std::optional<std::string> entity_id;
  std::optional<std::string> name;
};

struct IngestEntitySourceResponse {
  Entity entity;
  bool created = false;
  bool attached = false;
  std::string source_url;
  std::string summary;
};

}  // namespace
}  // namespace qv::gateway::api

template <>
struct qv::json::RecordFields<qv::gateway::api::IngestEntitySourceRequest> {
  using T = qv::gateway::api::IngestEntitySourceRequest;
  static constexpr std::string_view name = "IngestEntitySourceRequest";
  static constexpr auto fields = std::make_tuple(
      required("url", &T::url), optional("entityId", &T::entity_id), optional("name", &T::name));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::IngestEntitySourceResponse> {
  using T = qv::gateway::api::IngestEntitySourceResponse;
  static constexpr std::string_view name = "IngestEntitySourceResponse";
  static constexpr auto fields = std::make_tuple(
      required("entity", &T::entity), required("created", &T::created), required("attached", &T::attached),
      required("sourceUrl", &T::source_url), required("summary", &T::summary));
};

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

// The narrative of the operations model, or the rule-based one when no model is configured, the call
// fails (logged) or the reply does not read.
awaitable<SourceNarrative> extract_source_narrative(const OnboardingLane& lane, SourceContext source,
                                                    std::optional<std::string> name_hint) {
  OperationsPrompt prompt;
  prompt.system = std::string(kSourceNarrativeInstruction);
  prompt.user = source_narrative_message(name_hint, source);
  prompt.max_tokens = 900;
  prompt.temperature = 0.2f;
  auto reply = co_await lane.model(std::move(prompt));
  if (reply && !*reply) {
    control_api_log()->warn("source narrative extraction failed error={}", (*reply).error().joined());
  }
  if (reply && *reply) {
    if (auto narrative = parse_source_narrative(**reply)) co_return std::move(*narrative);
  }
  co_return fallback_source_narrative(source, name_hint);
}

// Runs `change` on the caller's entity `id` under the entity list's write lock; the changed copy, or
// none when the caller sees no such entity. `hold` keeps this import's changes from other readers
// until its row answers: one hold for all of them, from `held_from` (none: the entity before this
// change) to the entity after it, taken in place of the one before in the same write.
template <class F>
std::optional<Entity> change_entity(ControlState& world, const std::string& id, const WorkspaceCtx* ctx,
                                    F&& change, PendingHold<Entity>& hold, const Entity* held_from,
                                    Entity* before = nullptr) {
  const std::optional<std::string> actor = ctx ? std::optional<std::string>(ctx->actor) : std::nullopt;
  return world.entities.write_noted(
      [&](std::vector<Entity>& entities, ListEdits& edits) -> std::optional<Entity> {
        for (size_t i = 0; i < entities.size(); ++i) {
          Entity& e = entities[i];
          if (e.id != id || (ctx && !is_entity_visible(e, ctx->workspace_id, actor))) continue;
          const Entity was = e;
          if (before) *before = e;
          change(e);
          edits.changed(i);
          hold = PendingHold<Entity>::take(world.pending_entities, held_from ? *held_from : was, e);
          return e;
        }
        return std::nullopt;
      });
}

// The fetcher answers a status alone; the person is told what it means. An address on a private or
// local network reads like one that did not answer: the gateway never says which it was.
Response fetch_refusal(int status) {
  if (status == 400) return text_response(400, "The address must start with http:// or https://.");
  if (status == 502) {
    return text_response(502,
                         "The page could not be read: it did not answer, answered with an error, or is on a "
                         "private or local network, which is never fetched.");
  }
  if (status == 500)
    return error_response(500, "The page could not be fetched: the gateway's web client could not start");
  return error_response(status, "The page could not be fetched");
}

awaitable<Response> ingest(const ServerState& state, const OnboardingLane& lane, Request& req,
                           const WorkspaceCtx& ctx) {
  auto body = json_body<IngestEntitySourceRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  if (!state.app_config) co_return error_response(503, "The gateway configuration is not loaded yet");
  ControlState& world = *state.control_state;
  const WorldServices& services = services_or_none(state.world_services);
  const std::optional<std::string> target = trimmed_or_none(body->entity_id);
  // The entity is the caller's or nothing is fetched: no request leaves for an entity it cannot see.
  if (target && !co_await visible_entity(world, *target, ctx)) {
    co_return error_response(404, "No entity with this id in your workspace");
  }

  std::string caller_workspace = ctx.workspace_id;
  std::string caller = ctx.actor;
  std::optional<std::string> token_entity = target;
  auto token = co_await github_token_for_source_ingest(state, *lane.keys, std::move(caller_workspace),
                                                       std::move(caller), std::move(token_entity));
  std::string address = body->url;
  auto fetched = co_await lane.fetcher->fetch(std::move(address), std::move(token));
  if (!fetched) co_return fetch_refusal(fetched.error());
  const SourceContext source = std::move(*fetched);
  if (trim_unicode(source.text).empty()) co_return text_response(502, "The page has no text to read.");
  SourceContext for_model = source;
  std::optional<std::string> name_hint = body->name;
  const SourceNarrative narrative =
      co_await extract_source_narrative(lane, std::move(for_model), std::move(name_hint));

  std::optional<Entity> entity;
  // The entity as its row holds it before this change: a refused change goes back to it.
  Entity kept;
  // What other readers are shown is `kept` until the change's row answers.
  PendingHold<Entity> hold;
  const bool created = !target;
  if (target) {
    // Merged into the stored entity under its lock, so nothing written meanwhile is lost.
    entity = change_entity(
        world, *target, &ctx, [&](Entity& e) { merge_source_into_entity(e, narrative, source); }, hold,
        nullptr, &kept);
    if (!entity) co_return error_response(404, "No entity with this id in your workspace");
  } else {
    CreateEntityRequest request = source_creation_request(narrative, source, body->name);
    std::string workspace_id = ctx.workspace_id;
    // The source's narrative goes into the new entity's first row.
    EntityCreationSteps steps;
    steps.complete = [&](Entity& e) { merge_source_into_entity(e, narrative, source); };
    auto made = co_await internal_create_entity(state, world, std::move(workspace_id), std::move(request),
                                                std::move(steps));
    if (!made && made.error() == kEntityNotSaved) co_return not_made_response("entity");
    if (!made) co_return error_response(made.error(), "The entity could not be created from this source");
    kept = *made;
    entity = std::move(*made);
  }

  // The mirror folder (its brief rewritten from the merged entity) fills a blank `localPath`; a folder
  // the person chose is never replaced, and a folder that cannot be made clears nothing.
  {
    const std::string workspace_id = ctx.workspace_id;
    const Entity copy = *entity;
    std::function<Result<std::optional<std::string>>()> make_folder =
        [workspace_id, copy]() -> Result<std::optional<std::string>> {
      auto dir = mirror::ensure_entity_folder(workspace_id, copy);
      if (!dir) return std::optional<std::string>();
      return std::optional<std::string>(lossy_utf8(dir->string()));
    };
    auto folder = co_await run_blocking_or_inline(
        state.blocking_pools ? &state.blocking_pools->io() : nullptr, std::move(make_folder));
    if (folder && *folder) {
      const std::string path = **folder;
      if (auto filled = change_entity(
              world, entity->id, nullptr,
              [&](Entity& e) {
                if (!e.local_path || trim_unicode(*e.local_path).empty()) e.local_path = path;
              },
              hold, hold.held() ? &kept : nullptr)) {
        entity = std::move(filled);
      }
    }
  }

  if (!(*entity == kept)) {
    if (const Status saved = co_await persist_current_entity_row(world, services, *entity); !saved) {
      take_back_entity_change(world, kept, *entity, hold);
      // A new entity's own row holds it already: only the folder it was given afterwards is not kept.
      if (!created) co_return not_made_response("entity change", saved.error().joined());
      entity = kept;
    }
  }
  // Committed (or nothing to commit): others are shown it from here on.
  hold.release();
  std::string title = created ? fmt::format("Entity created from source: {}", entity->name)
                              : fmt::format("Source attached: {}", entity->name);
  std::string detail = created ? fmt::format("Imported {} as the initial narrative source.", source.url)
                               : fmt::format("Imported {} as entity context.", source.url);
  std::optional<std::string> feed_entity = entity->id;
  co_await push_operator_feed_surface(world, services, OperatorFeedKind::EntitySourceImported,
                                      std::move(title), std::move(detail), std::move(feed_entity),
                                      std::nullopt);

  IngestEntitySourceResponse answer;
  answer.created = created;
  answer.attached = !created;
  answer.source_url = source.url;
  answer.summary = source_summary(
      narrative, created ? "Source imported into a new entity." : "Source attached to existing entity.");
  answer.entity = std::move(*entity);
  co_return json_ok(answer);
}

}  // namespace

void register_source_ingest_routes(ApiRouter& api, const ServerState& state,
                                   std::shared_ptr<const OnboardingLane> lane) {
  WorkspaceHandler handler = [state, lane](Request& req, const WorkspaceCtx& ctx) {
    return ingest(state, *lane, req, ctx);
  };
  api.post("/api/entity-source-ingest", Access::SignedIn, std::move(handler));
}

}  // namespace qv::gateway::api
