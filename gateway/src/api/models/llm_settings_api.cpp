// The model catalogue, the tier overrides, the mode and profile and the execution options, and the
// registration of every model settings route.

#include "gateway/src/api/models/llm_settings_api.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/http_client.hpp"
#include "common/ids.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "credentials/keyring.hpp"
#include "gateway/src/agent/llm_adapter_factory.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/models/llm_provider_runtime.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/capture/operations_model.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/engine/agent_cli_probe.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/vault/credential_resolver.hpp"
#include "gateway/src/vault/secret_store.hpp"

namespace qv::gateway::api {
namespace {

// Body of the create route. An absent is_default counts as false in create_llm_model, so a model
// becomes the default only when the request says so.
struct CreateLlmModelRequest {
  std::string provider_id;
  std::string name;
  std::optional<bool> is_default;
};

// Both fields may be absent, and an absent one leaves the row as it is. An is_default of false has
// the same effect as none: update_llm_model acts only on true, so a default is given up by making
// another model the default.
struct UpdateLlmModelRequest {
  std::optional<std::string> name;
  std::optional<bool> is_default;
};

// One tier as the client sees it. The listing fills it with the configuration merged with the
// overrides, while the update route fills it with the stored override alone, so the two answers
// for one tier can differ.
struct ModelTierRouteRecommendation {
  std::string tier;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> mode;
};

// The tier itself comes from the path, not from this body. Absent fields keep what the override
// already holds, so this form can set a value but not clear one.
struct UpdateModelTierRouteRequest {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> mode;
};

// Used in both directions: the body of the set route, where any word is accepted, and the answer
// of the get route, which gives the stored word.
struct ModeObject {
  std::string mode;
};

// What a set answers: the stored word, and when the asked word is none of the modes, a note saying
// so (the word is stored as "balance" all the same).
struct ModeAnswer {
  std::string mode;
  std::optional<std::string> note;
};

// Both values are trimmed in set_llm_profile, and one that is empty after that is refused.
struct SetLlmProfileRequest {
  std::string provider;
  std::string model;
};

// The route the operations agent would use now. The optional fields stay unset when no route
// resolves, and then only the mode and current_model carry information. provider and model are
// what was resolved, the preferred pair what was requested.
struct LlmProfileDto {
  std::string mode;
  std::string current_model;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key_env;
  std::optional<std::string> preferred_provider;
  std::optional<std::string> preferred_model;
  bool secret_configured = false;
  std::optional<std::string> secret_source;
};

// The body of a refused profile change. ok stays false, so a client can tell it from a profile by
// the body as well as by the status.
struct ProfileRefusal {
  bool ok = false;
  std::string error;
};

// One row per configured provider. needsKey starts as false and is raised only for the metered
// providers.
struct MuscleOption {
  std::string provider;
  bool needsKey = false;
  std::string cost;
  std::string note;
};

}  // namespace
}  // namespace qv::gateway::api

namespace qv::json {
using namespace qv::gateway::api;

template <>
struct RecordFields<CreateLlmModelRequest> {
  using T = CreateLlmModelRequest;
  static constexpr std::string_view name = "CreateLlmModelRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  // The tuple's order is the order of the values in the array form, so a new field belongs at the
  // end: one put in the middle would shift the meaning of arrays that clients already send.
  static constexpr auto fields =
      std::make_tuple(required("provider_id", &T::provider_id), required("name", &T::name),
                      optional("is_default", &T::is_default));
};
template <>
struct RecordFields<UpdateLlmModelRequest> {
  using T = UpdateLlmModelRequest;
  static constexpr std::string_view name = "UpdateLlmModelRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields =
      std::make_tuple(optional("name", &T::name), optional("is_default", &T::is_default));
};
template <>
struct RecordFields<ModelTierRouteRecommendation> {
  using T = ModelTierRouteRecommendation;
  static constexpr std::string_view name = "ModelTierRouteRecommendation";
  static constexpr auto fields =
      std::make_tuple(required("tier", &T::tier), nullable("provider", &T::provider),
                      nullable("model", &T::model), nullable("mode", &T::mode));
};
template <>
struct RecordFields<UpdateModelTierRouteRequest> {
  using T = UpdateModelTierRouteRequest;
  static constexpr std::string_view name = "UpdateModelTierRouteRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(optional("provider", &T::provider),
                                                 optional("model", &T::model), optional("mode", &T::mode));
};
template <>
struct RecordFields<ModeObject> {
  using T = ModeObject;
  // The wire name is that of the request, though the same record also answers the get route.
  static constexpr std::string_view name = "SetLlmModeRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(required("mode", &T::mode));
};
template <>
struct RecordFields<ModeAnswer> {
  using T = ModeAnswer;
  static constexpr std::string_view name = "LlmModeAnswer";
  // note is left unset for a known word, so its presence tells the client that the stored mode is
  // not the one asked for.
  static constexpr auto fields = std::make_tuple(required("mode", &T::mode), optional("note", &T::note));
};
template <>
struct RecordFields<SetLlmProfileRequest> {
  using T = SetLlmProfileRequest;
  static constexpr std::string_view name = "SetLlmProfileRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields =
      std::make_tuple(required("provider", &T::provider), required("model", &T::model));
};
template <>
struct RecordFields<LlmProfileDto> {
  using T = LlmProfileDto;
  static constexpr std::string_view name = "LlmProfileDto";
  static constexpr auto fields = std::make_tuple(
      required("mode", &T::mode), required("current_model", &T::current_model),
      nullable("provider", &T::provider), nullable("model", &T::model), nullable("base_url", &T::base_url),
      nullable("api_key_env", &T::api_key_env), nullable("preferred_provider", &T::preferred_provider),
      nullable("preferred_model", &T::preferred_model), required("secret_configured", &T::secret_configured),
      nullable("secret_source", &T::secret_source));
};
template <>
struct RecordFields<ProfileRefusal> {
  using T = ProfileRefusal;
  static constexpr std::string_view name = "ProfileRefusal";
  static constexpr auto fields = std::make_tuple(required("ok", &T::ok), required("error", &T::error));
};
template <>
struct RecordFields<MuscleOption> {
  using T = MuscleOption;
  static constexpr std::string_view name = "MuscleOption";
  // needsKey is spelled in camel case, unlike the snake case of the other records here. The
  // spelling is part of what clients read, so renaming it breaks them.
  static constexpr auto fields =
      std::make_tuple(required("provider", &T::provider), required("needsKey", &T::needsKey),
                      required("cost", &T::cost), required("note", &T::note));
};

}  // namespace qv::json

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

// Puts the model's display name back to `was` after a refused change set it to `set` (unless a later
// change overtook it).
void restore_model_display(ControlState& world, const std::string& was, const std::string& set) {
  // The comparison and the put-back happen inside one write, so no other change can slip between
  // them. With was "a" and set "b", a display of "b" goes back to "a", while a display that has
  // since become "c" stays.
  world.current_model_display.write([&](std::string& display) {
    if (display == set) display = was;
  });
}

// ---- the model catalogue ----

awaitable<Response> list_llm_models(const ServerState& state) {
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  co_return json_ok(state.control_state->llm_models.committed_copy());
}

// Adds the row and moves the default in memory first, then saves. When the save fails, the refused
// rows are taken back with the commit and take_back restores the display name, which is not part
// of those rows.
awaitable<Response> create_llm_model(const ServerState& state, Request& req, const WorkspaceCtx&) {
  auto body = json_body<CreateLlmModelRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  ControlState& world = *state.control_state;
  // The id is made here and not taken from the request, so two requests with the same provider and
  // name give two separate rows.
  LlmModel model{new_uuid(), body->provider_id, body->name, body->is_default.value_or(false)};
  const std::string display_was = world.current_model_display.copy();
  // The catalogue's lock is held while the display name follows the new default: catalogue first.
  world.llm_models.write([&](RowEditor<LlmModel>& models) {
    if (model.is_default) {
      // std::exchange clears the flag and returns its old value, so the lambda reports true only
      // for a row that was the default. Doing this before the new row is added keeps one default
      // at most.
      models.update_if([](LlmModel& m) { return std::exchange(m.is_default, false); });
      world.current_model_display.write([&](std::string& display) { display = model.name; });
    }
    // Added after the sweep above, which would otherwise clear the new row's own flag.
    models.push_back(model);
  });
  // When the new model is not the default, the display was never touched. With "a" shown and "b"
  // created, the comparison in restore_model_display finds "a", not "b", and changes nothing.
  std::function<void()> take_back = [&] { restore_model_display(world, display_was, model.name); };
  // save_llm_settings takes the callback by reference, and the callback refers to locals of this
  // function. All of them live in the coroutine's frame and so outlast the await.
  if (auto unsaved = co_await save_llm_settings(state, "model", take_back)) co_return std::move(*unsaved);
  co_return json_ok(model);
}

// Applies a rename and a change of default in one write on the catalogue, so a reader does not see
// one without the other. An unknown id changes nothing and answers 404 without a save.
awaitable<Response> update_llm_model(const ServerState& state, Request& req, const WorkspaceCtx&) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = json_body<UpdateLlmModelRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  ControlState& world = *state.control_state;
  // Read before the write, since the write may replace it and take_back needs the earlier name.
  const std::string display_was = world.current_model_display.copy();
  auto changed = world.llm_models.write([&](RowEditor<LlmModel>& models) -> std::optional<LlmModel> {
    LlmModel* it = models.find(*id);
    if (!it) return std::nullopt;
    if (body->name) {
      it->name = *body->name;
      // A renamed default must carry its new name to the display as well, even when the request
      // says nothing about is_default. The catalogue is locked first and the display second, the
      // same order as in create_llm_model; the reverse order elsewhere could deadlock.
      if (it->is_default) world.current_model_display.write([&](std::string& d) { d = it->name; });
    }
    if (body->is_default.value_or(false)) {
      models.update_if([&](LlmModel& m) {
        const bool now = m.id == *id;
        // Sets the flag to whether this is the chosen row and reports true only if that altered
        // it. With a as the default and b chosen, a goes from true to false and b from false to
        // true, both reported; a third row c stays false and is not.
        return std::exchange(m.is_default, now) != now;
      });
      // The row is looked up again after the sweep, so nothing rests on the earlier pointer still
      // being good. A rename made above is already in the row, so the display gets the new name.
      it = models.find(*id);
      world.current_model_display.write([&](std::string& d) { d = it->name; });
    }
    // Returned by value: the answer and take_back use this copy after the lock is gone, when a
    // pointer into the catalogue could no longer be relied on.
    return *it;
  });
  if (!changed) co_return error_response(404, "No model with this id");
  // changed->name is the name after the update, the one the display holds if this request altered
  // it.
  std::function<void()> take_back = [&] { restore_model_display(world, display_was, changed->name); };
  if (auto unsaved = co_await save_llm_settings(state, "model", take_back)) co_return std::move(*unsaved);
  co_return json_ok(*changed);
}

// ---- tier routes ----

awaitable<Response> list_model_tier_routes(const ServerState& state) {
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  if (!state.app_config) co_return error_response(503, "The gateway's configuration is not loaded yet");
  const ModelTierOverrideMap overrides = state.control_state->routing_model_tier_overrides.committed_copy();
  // Keyed maps iterate in ascending byte order with each tier once: the order of the answer.
  std::map<std::string, config::ModelTierRoute> rows = state.app_config->model_tiers;
  for (const auto& [tier, over] : overrides) {
    // The index adds an empty row for a tier that only the overrides name, so such tiers are
    // listed too.
    config::ModelTierRoute& row = rows[tier];
    // The merge goes field by field. A configured provider "p" and model "m" with an override
    // holding only model "n" give "p" and "n"; the configured provider is kept.
    if (over.provider) row.provider = over.provider;
    if (over.model) row.model = over.model;
    if (over.mode) row.mode = over.mode;
  }
  std::vector<ModelTierRouteRecommendation> out;
  for (const auto& [tier, r] : rows) out.push_back({tier, r.provider, r.model, r.mode});
  co_return json_ok(out);
}

// Stores the override only; the configuration's own table is not changed, and
// list_model_tier_routes joins the two when asked.
awaitable<Response> update_model_tier_route(const ServerState& state, Request& req, const WorkspaceCtx&) {
  auto tier = path_value(req, "tier");
  if (!tier) co_return std::move(tier.error());
  auto body = json_body<UpdateModelTierRouteRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  const config::ModelTierRoute stored =
      state.control_state->routing_model_tier_overrides.write([&](MapEditor<config::ModelTierRoute>& map) {
        // A tier without an override gets an empty entry here, which the fields of the body then
        // fill.
        config::ModelTierRoute& r = map[*tier];
        if (body->provider) r.provider = body->provider;
        if (body->model) r.model = body->model;
        if (body->mode) r.mode = body->mode;
        // The lambda's return type is deduced, so this hands out a copy and not a reference into
        // the map, and the answer can be built after the lock is released.
        return r;
      });
  // No take_back is needed: the change touches only the override rows, which go back with a
  // refused commit.
  if (auto unsaved = co_await save_llm_settings(state, "model tier route")) co_return std::move(*unsaved);
  co_return json_ok(ModelTierRouteRecommendation{*tier, stored.provider, stored.model, stored.mode});
}

// ---- mode and profile ----

// The stored word for an asked one; none when the word is none of the modes (it is stored as
// "balance").
std::optional<std::string> stored_mode_word(std::string_view asked) {
  // Only case is evened out, not surrounding blanks: "Rush" gives "fast", while " rush" matches
  // nothing and ends up as "balance".
  const std::string lower = unicode_lower(asked);
  if (lower == "fast" || lower == "rush") return "fast";
  if (lower == "sleeping" || lower == "sleep" || lower == "away") return "sleeping";
  if (lower == "balance" || lower == "balanced" || lower == "normal") return "balance";
  return std::nullopt;
}

// Gives the word as stored, which set_llm_mode has already reduced to one of the three modes when
// it was set through this API.
awaitable<Response> get_llm_mode(const ServerState& state) {
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  co_return json_ok(ModeObject{state.control_state->llm_mode.copy()});
}

// An unknown word is not refused: it stores "balance" and the answer's note says so.
awaitable<Response> set_llm_mode(const ServerState& state, Request& req, const WorkspaceCtx&) {
  auto body = json_body<ModeObject>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  const std::optional<std::string> known = stored_mode_word(body->mode);
  const std::string word = known.value_or("balance");
  std::string mode_was;
  // The old mode is read in the same write that replaces it, so mode_was is exactly the value this
  // request displaced, even when two requests arrive together.
  state.control_state->llm_mode.write([&](std::string& mode) { mode_was = std::exchange(mode, word); });
  std::function<void()> take_back = [&] {
    // Unless a later change overtook this one.
    state.control_state->llm_mode.write([&](std::string& mode) {
      // If this request turned "balance" into "fast" and another has since stored "sleeping", the
      // mode is no longer "fast" and the later choice stays.
      if (mode == word) mode = mode_was;
    });
  };
  if (auto unsaved = co_await save_llm_settings(state, "model mode", take_back))
    co_return std::move(*unsaved);
  // The answer gives the word that was stored, not the one sent: "away" comes back as "sleeping",
  // without a note.
  ModeAnswer answer{word, std::nullopt};
  if (!known) {
    answer.note = fmt::format(
        "\"{}\" is not one of the modes (fast, balance, sleeping); \"balance\" was stored", body->mode);
  }
  co_return json_ok(answer);
}

// Both handles present (the caller checked).
LlmProfileDto compute_profile(const ServerState& state, const LlmSettingsDeps& deps) {
  const ControlState& world = *state.control_state;
  const config::AppConfig& config = *state.app_config;
  LlmProfileDto p;
  p.mode = world.llm_mode.copy();
  // Resolved afresh on each call from the world and the configuration, so the profile follows
  // changes to either without a cached value to refresh.
  auto route = resolve_operations_llm(world, config);
  if (!route) {
    // Without a route the last display name is all there is to show. secret_configured stays false
    // and the remaining fields stay unset.
    p.current_model = world.current_model_display.copy();
    return p;
  }
  // The key is checked for the resolved provider, not the requested one. Only whether it is there
  // and its source go into the profile; the masked tail is left out.
  const LlmProviderStatusDto status =
      compute_llm_provider_status(config, *deps.keys, route->provider, route->base_url, route->api_key_env);
  // Built from the resolved route and not from current_model_display, so it can differ from the
  // display name that set_llm_profile stores. Both use the same separator, a middle dot.
  p.current_model = route->provider + " \u00b7 " + route->model;
  p.provider = route->provider;
  p.model = route->model;
  p.base_url = route->base_url;
  p.api_key_env = route->api_key_env;
  p.preferred_provider = route->requested_provider;
  p.preferred_model = route->requested_model;
  p.secret_configured = status.secretConfigured;
  p.secret_source = status.secretSource;
  return p;
}

awaitable<Response> get_llm_profile(const ServerState& state, const LlmSettingsDeps& deps) {
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  if (!state.app_config) co_return error_response(503, "The gateway's configuration is not loaded yet");
  co_return json_ok(compute_profile(state, deps));
}

Response profile_refusal(int status, std::string message) {
  ProfileRefusal r;
  r.error = std::move(message);
  // json_ok carries the error status here, so the refusal keeps the ProfileRefusal body instead of
  // the one error_response makes.
  return json_ok(r, status);
}

// Everything that can refuse the request comes before the first write, so a refusal leaves the
// world as it was. After that the agent row and the display name change, the save follows, and the
// answer is computed from the new state.
awaitable<Response> set_llm_profile(const ServerState& state, const LlmSettingsDeps& deps, Request& req,
                                    const WorkspaceCtx&) {
  auto body = json_body<SetLlmProfileRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return profile_refusal(503, "control state unavailable");
  if (!state.app_config) co_return profile_refusal(503, "app config unavailable");
  ControlState& world = *state.control_state;
  const std::string provider(trim_ascii(body->provider));
  const std::string model(trim_ascii(body->model));
  if (provider.empty() || model.empty()) co_return profile_refusal(400, "provider and model are required");
  // The pair is tried out before it is stored, so a choice that does not resolve never becomes the
  // agent's preference.
  if (!resolve_llm_for_preference(*state.app_config, world, provider, model)) {
    co_return profile_refusal(400, "provider/model could not be resolved; connect the provider first");
  }
  world.agents.write([&](RowEditor<Agent>& agents) {
    // The agent with the fixed id wins. Failing that, the first one in the operations group takes
    // the preference, and only when neither exists is a row added, so repeated calls do not pile
    // up coordinators.
    Agent* it = agents.find("ops-coordinator");
    if (!it) it = agents.find_if([](const Agent& a) { return a.groupId == "operations"; });
    if (it) {
      it->preferredProvider = provider;
      it->preferredModel = model;
      return;
    }
    // The values are positional and must follow the order in which Agent declares its members; a
    // member added in the middle there would shift provider and model here.
    agents.push_back(Agent{"ops-coordinator", "operations", "Operations Coordinator", "Default intake agent",
                           "operator", provider, model, "", ""});
  });
  const std::string display = provider + " \u00b7 " + model;
  const std::string display_was = world.current_model_display.copy();
  world.current_model_display.write([&](std::string& d) { d = display; });
  // Covers the display name only; the agent row goes back with the refused commit.
  std::function<void()> take_back = [&] { restore_model_display(world, display_was, display); };
  if (auto unsaved = co_await save_llm_settings(state, "model profile", take_back))
    co_return std::move(*unsaved);
  // compute_profile resolves the route again, so the client sees what the preference led to and
  // not just an echo of its request.
  co_return json_ok(compute_profile(state, deps));
}

// ---- execution options ----

awaitable<Response> list_muscles(const ServerState& state) {
  if (!state.app_config) co_return error_response(503, "The gateway's configuration is not loaded yet");
  std::vector<MuscleOption> out;
  // The table is keyed by name: already in ascending byte order.
  for (const auto& [name, entry] : state.app_config->llm_providers) {
    MuscleOption o;
    o.provider = name;
    // Names are compared exactly, case included, and a name that matches none of the special cases
    // is described as a metered API that needs a key.
    if (name == "claude-code" || name == "codex") {
      o.cost = "included in your subscription";
      o.note = "Uses the locally authenticated CLI subscription; no API key is stored.";
    } else if (name == "ollama") {
      o.cost = "free (local)";
      o.note = "Runs on this machine via " + entry.base_url + ". Good for bulk and overnight work.";
    } else {
      o.needsKey = true;
      o.cost = "metered API";
      o.note = "Needs " + entry.api_key_env + ". Fast; good for intake and classification.";
    }
    out.push_back(std::move(o));
  }
  co_return json_ok(out);
}

}  // namespace

// Builds the collaborators the running gateway uses. The other registration overload accepts a
// different set, so the routes themselves do not depend on the process-wide store or on real
// programs.
LlmSettingsDeps gateway_llm_settings_deps() {
  LlmSettingsDeps deps;
  deps.keys = std::make_shared<const CredentialResolver>(process_secret_store());
  deps.http = std::make_shared<HttpClient>();
  // The factory shares the client made above, so deps.http must be set first; in the other order
  // it would be given an empty pointer.
  deps.adapters = std::make_shared<const AdapterFactory>(deps.http);
  // The lambda captures nothing and takes the name by value, so the coroutine owns what it uses
  // and needs neither the closure nor the caller's string after it suspends.
  deps.program_installed = [](std::string program) -> awaitable<bool> {
    const CliStatus status = co_await agent_cli_probe::probe(std::move(program));
    co_return status.installed;
  };
  return deps;
}

void register_llm_settings_routes(ApiRouter& api, const ServerState& state) {
  register_llm_settings_routes(api, state, gateway_llm_settings_deps());
}

void register_llm_settings_routes(ApiRouter& api, const ServerState& state, LlmSettingsDeps deps) {
  // Moved once into a shared, constant object. The handlers that need it hold a copy of the
  // pointer, which keeps it alive for as long as they exist, also after this function returns.
  auto shared = std::make_shared<const LlmSettingsDeps>(std::move(deps));
  register_llm_provider_routes(api, state, shared);
  // Each handler here keeps its own copy of state, but the coroutine it returns refers to that
  // copy. The handler must therefore stay alive until the coroutine has finished, and so must the
  // request.
  Handler list_models = [state](Request&) { return list_llm_models(state); };
  WorkspaceHandler create_model = [state](Request& req, const WorkspaceCtx& ctx) {
    return create_llm_model(state, req, ctx);
  };
  WorkspaceHandler update_model = [state](Request& req, const WorkspaceCtx& ctx) {
    return update_llm_model(state, req, ctx);
  };
  Handler get_mode = [state](Request&) { return get_llm_mode(state); };
  WorkspaceHandler set_mode = [state](Request& req, const WorkspaceCtx& ctx) {
    return set_llm_mode(state, req, ctx);
  };
  Handler get_profile = [state, shared](Request&) { return get_llm_profile(state, *shared); };
  WorkspaceHandler set_profile = [state, shared](Request& req, const WorkspaceCtx& ctx) {
    return set_llm_profile(state, *shared, req, ctx);
  };
  Handler muscles = [state](Request&) { return list_muscles(state); };
  Handler tiers = [state](Request&) { return list_model_tier_routes(state); };
  WorkspaceHandler update_tier = [state](Request& req, const WorkspaceCtx& ctx) {
    return update_model_tier_route(state, req, ctx);
  };
  // Reading needs a signed-in user and changing needs an operator, throughout this table. A new
  // route that writes belongs with the second group.
  api.get("/api/llm/models", Access::SignedIn, std::move(list_models));
  api.post("/api/llm/models", Access::Operator, std::move(create_model));
  // The name in braces must match the one given to path_value in update_llm_model; the tier route
  // below is bound to its handler in the same way.
  api.patch("/api/llm/models/{id}", Access::Operator, std::move(update_model));
  api.get("/api/llm/mode", Access::SignedIn, std::move(get_mode));
  api.post("/api/llm/mode", Access::Operator, std::move(set_mode));
  api.get("/api/llm/profile", Access::SignedIn, std::move(get_profile));
  api.post("/api/llm/profile", Access::Operator, std::move(set_profile));
  api.get("/api/llm/muscles", Access::SignedIn, std::move(muscles));
  api.get("/api/routing/model-tiers", Access::SignedIn, std::move(tiers));
  api.patch("/api/routing/model-tiers/{tier}", Access::Operator, std::move(update_tier));
}

}  // namespace qv::gateway::api
