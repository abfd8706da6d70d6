// Provider status, the provider registry and the per-provider checks of the model settings.

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "common/address_guard.hpp"
#include "common/http_client.hpp"
#include "common/ids.hpp"
#include "common/json/utf8.hpp"
#include "common/key_transport.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "gateway/src/agent/model_call.hpp"
#include "gateway/src/agent/provider_selection.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/models/llm_provider_runtime.hpp"
#include "gateway/src/api/models/llm_settings_api.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/capture/operations_model.hpp"
#include "gateway/src/config/routing.hpp"
#include "gateway/src/ops/llm_provider_probe.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/model_settings.hpp"
#include "gateway/src/vault/credential_resolver.hpp"
#include "gateway/src/world/world_loading.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway::api {
namespace {

// The optional members go into the stored LlmProvider as they came: an absent key variable stays
// absent and is worked out at lookup by stored_provider_key_env().
struct CreateLlmProviderRequest {
  std::string name;
  std::string provider_type;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key_env;
};

// An empty member leaves the stored value alone, so this form can replace a base URL or a key
// variable but cannot return one to absent.
struct UpdateLlmProviderRequest {
  std::optional<std::string> name;
  std::optional<std::string> provider_type;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key_env;
};

struct SetLlmProviderCredentialBody {
  std::string api_key;
};

// Carries refusals as well as the success: a refusal has only the error, a stored key has ok,
// modelCount and storedIn together.
struct CredentialOutcome {
  bool ok = false;
  std::optional<uint64_t> modelCount;
  std::optional<std::string> storedIn;
  std::optional<std::string> error;
};

// A base that differs from the provider's own is listed without the stored key, as plan_listing()
// decides.
struct TestLlmProviderBody {
  std::optional<std::string> baseUrl;
};

// An absent or blank model is verified as the preference "default".
struct VerifyLlmProviderBody {
  std::optional<std::string> model;
};

// httpStatus is filled only after a successful listing; a failed one gives just its error text,
// and the check of a command-line program sets no status at all.
struct LlmProviderTestResult {
  bool ok = false;
  std::optional<uint16_t> httpStatus;
  std::optional<std::string> error;
  std::optional<uint64_t> modelCount;
};

// Filled in stages: once a route is found the provider and model are set, so later failures still
// say which provider was tried.
struct LlmProviderVerifyResult {
  bool ok = false;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<uint64_t> latencyMs;
  std::optional<std::string> reply;
  std::optional<std::string> error;

  // For refusals that come before a route is known; the provider, model and latency stay empty.
  static LlmProviderVerifyResult failed(std::string message) {
    LlmProviderVerifyResult r;
    r.error = std::move(message);
    return r;
  }
};

struct LlmModelsQuery {
  std::optional<std::string> baseUrl;
};

struct LlmDiscoveredModel {
  std::string id;
};

struct LlmProviderModelsResponse {
  std::vector<LlmDiscoveredModel> models;
};

}  // namespace
}  // namespace qv::gateway::api

namespace qv::json {
using namespace qv::gateway::api;

// These specializations must be declared before the handlers below first read or write the types,
// because a specialization that follows its first use is ill-formed. That is why the api namespace
// is closed here and opened again afterwards.
template <>
struct RecordFields<LlmProviderStatusDto> {
  using T = LlmProviderStatusDto;
  static constexpr std::string_view name = "LlmProviderStatusDto";
  static constexpr auto fields = std::make_tuple(
      required("name", &T::name), required("baseUrl", &T::baseUrl), required("apiKeyEnv", &T::apiKeyEnv),
      required("keyless", &T::keyless), required("secretConfigured", &T::secretConfigured),
      required("secretSource", &T::secretSource), optional("maskedSecretTail", &T::maskedSecretTail),
      required("credentialsBackend", &T::credentialsBackend), optional("keyWithheld", &T::keyWithheld));
};
template <>
struct RecordFields<CreateLlmProviderRequest> {
  using T = CreateLlmProviderRequest;
  static constexpr std::string_view name = "CreateLlmProviderRequest";
  // In the array form a value is known by its place, so the order of the fields tuple is part of
  // the request format: reordering it would change what such a body means.
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  // The create and update bodies use snake_case names, while the test, verify and answer records
  // use camelCase; clients depend on both spellings.
  static constexpr auto fields =
      std::make_tuple(required("name", &T::name), required("provider_type", &T::provider_type),
                      optional("base_url", &T::base_url), optional("api_key_env", &T::api_key_env));
};
template <>
struct RecordFields<UpdateLlmProviderRequest> {
  using T = UpdateLlmProviderRequest;
  static constexpr std::string_view name = "UpdateLlmProviderRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields =
      std::make_tuple(optional("name", &T::name), optional("provider_type", &T::provider_type),
                      optional("base_url", &T::base_url), optional("api_key_env", &T::api_key_env));
};
template <>
struct RecordFields<SetLlmProviderCredentialBody> {
  using T = SetLlmProviderCredentialBody;
  static constexpr std::string_view name = "SetLlmProviderCredentialBody";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  // The key is accepted as `api_key` and also as `apiKey`.
  static constexpr auto fields = std::make_tuple(also_reads(required("api_key", &T::api_key), "apiKey"));
};
template <>
struct RecordFields<CredentialOutcome> {
  using T = CredentialOutcome;
  static constexpr std::string_view name = "CredentialOutcome";
  static constexpr auto fields =
      std::make_tuple(required("ok", &T::ok), optional("modelCount", &T::modelCount),
                      optional("storedIn", &T::storedIn), optional("error", &T::error));
};
template <>
struct RecordFields<TestLlmProviderBody> {
  using T = TestLlmProviderBody;
  static constexpr std::string_view name = "TestLlmProviderBody";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(optional("baseUrl", &T::baseUrl));
};
template <>
struct RecordFields<VerifyLlmProviderBody> {
  using T = VerifyLlmProviderBody;
  static constexpr std::string_view name = "VerifyLlmProviderBody";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(optional("model", &T::model));
};
template <>
struct RecordFields<LlmProviderTestResult> {
  using T = LlmProviderTestResult;
  static constexpr std::string_view name = "LlmProviderTestResult";
  static constexpr auto fields =
      std::make_tuple(required("ok", &T::ok), optional("httpStatus", &T::httpStatus),
                      optional("error", &T::error), optional("modelCount", &T::modelCount));
};
template <>
struct RecordFields<LlmProviderVerifyResult> {
  using T = LlmProviderVerifyResult;
  static constexpr std::string_view name = "LlmProviderVerifyResult";
  static constexpr auto fields = std::make_tuple(
      required("ok", &T::ok), optional("provider", &T::provider), optional("model", &T::model),
      optional("latencyMs", &T::latencyMs), optional("reply", &T::reply), optional("error", &T::error));
};
template <>
struct RecordFields<LlmModelsQuery> {
  using T = LlmModelsQuery;
  static constexpr std::string_view name = "LlmModelsQuery";
  static constexpr auto fields = std::make_tuple(optional("baseUrl", &T::baseUrl));
};
template <>
struct RecordFields<LlmDiscoveredModel> {
  using T = LlmDiscoveredModel;
  static constexpr std::string_view name = "LlmDiscoveredModel";
  static constexpr auto fields = std::make_tuple(required("id", &T::id));
};
template <>
struct RecordFields<LlmProviderModelsResponse> {
  using T = LlmProviderModelsResponse;
  static constexpr std::string_view name = "LlmProviderModelsResponse";
  static constexpr auto fields = std::make_tuple(required("models", &T::models));
};

}  // namespace qv::json

namespace qv::gateway::api {

using boost::asio::awaitable;

namespace {

// The mask that shows no character of the key; shown_tail() compares against it.
constexpr std::string_view kEllipsis = "\u2026";

std::string_view trim_ws(std::string_view s) {
  return trim_ascii(s);
}

// The first `n` characters (Unicode scalar values) of `text`.
std::string first_chars(std::string_view text, size_t n) {
  // The cut is made at the byte offset of character n, so a multi-byte character is never split.
  // With "añb" and n = 2 the offsets are 0, 1 and 3, and the first 3 bytes, "añ", are kept.
  const auto chars = utf8_chars(text);
  if (chars.size() <= n) return std::string(text);
  return std::string(text.substr(0, chars[n].offset));
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// These two key variables stand for a local command-line program instead of an API key. Testing,
// listing models and the wording of failures all branch on this, and the comparison is exact,
// including case.
bool is_coding_agent(std::string_view key_env) {
  return key_env == "CODEX_CLI" || key_env == "CLAUDE_CODE_CLI";
}

// Makes `host/v1/` and `host/v1` compare equal in plan_listing(); a string of slashes alone
// becomes empty.
std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Copies the name because getenv needs a terminated string, which a view does not promise. A value
// that is not valid UTF-8 counts as unset, while one that is set but empty is returned as an empty
// string, so callers must test for blank themselves.
std::optional<std::string> env_value(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The mask of a key long enough that its last four characters give little of it away.
std::optional<std::string> shown_tail(std::string_view secret) {
  // A mask that is only the ellipsis tells the client nothing, so it is reported as no tail at
  // all.
  auto mask = credentials::mask_secret_tail(secret);
  if (!mask || *mask == kEllipsis) return std::nullopt;
  return mask;
}

// Where a listing goes, with which key and under which address check. A base the caller names
// that is not the provider's own gets no key: otherwise anyone could have the gateway hand a stored
// key to a host of their choosing.
struct ListingPlan {
  // May be the caller's own spelling of the address, even when it matches the provider's.
  std::string base_url;
  std::string key;
  llm_provider_probe::ProbeLimits limits;
};

// Covers three cases. With no caller base, or one equal to the provider's apart from trailing
// slashes, the stored key is resolved and goes along. With a foreign base from an operator the key
// stays empty. With a foreign base from anyone else the key stays empty and the address policy is
// set as well.
ListingPlan plan_listing(const LlmSettingsDeps& deps, const ProviderRuntime& rt,
                         const std::optional<std::string>& caller_base, const WorkspaceCtx& ctx) {
  ListingPlan plan;
  plan.limits.timeout = deps.listing_timeout;
  // Only trailing slashes are forgiven. A base that differs in any other way, such as the case of
  // a letter, counts as foreign and gets no key, which errs on the side of withholding it.
  const bool own_base =
      !caller_base || without_trailing_slashes(*caller_base) == without_trailing_slashes(rt.base_url);
  plan.base_url = caller_base ? *caller_base : rt.base_url;
  if (own_base) {
    plan.key = deps.keys->resolve_llm_api_key_for_entity(rt.api_key_env);
  } else if (!is_operator(ctx)) {
    plan.limits.address_policy = address_guard(deps.caller_base_addresses);
  }
  return plan;
}

}  // namespace

// The configuration is asked first, so a configured provider hides a stored one that answers to
// the same name. Empty means that neither source knows the name, or that the world state is not
// loaded and the configuration had no match.
std::optional<ProviderRuntime> resolve_provider_runtime(const ServerState& state, std::string_view name) {
  if (state.app_config) {
    if (auto found = config::resolve_llm_provider_from_config(*state.app_config, name)) {
      return ProviderRuntime{found->name, found->base_url, found->api_key_env};
    }
  }
  if (!state.control_state) return std::nullopt;
  // The result is built from copies inside the read, because the pointer into the list must not be
  // used once the read has ended.
  return state.control_state->llm_providers.read(
      [&](const std::vector<LlmProvider>& providers) -> std::optional<ProviderRuntime> {
        const LlmProvider* p = find_stored_provider(providers, name);
        if (!p) return std::nullopt;
        // No key variable of its own: the one its type conventionally uses on its vendor's host (so an
        // OpenAI-compatible provider is not taken for a keyless local one), never another endpoint's.
        return ProviderRuntime{p->name, p->base_url.value_or(""), stored_provider_key_env(*p, providers)};
      });
}

// Reports the first source that has a key, in the order environment, vault, then the credential
// store, and never puts the key itself in the answer. If none has one, secretConfigured keeps its
// default and the source is "none".
LlmProviderStatusDto compute_llm_provider_status(const config::AppConfig& config,
                                                 const CredentialResolver& keys, std::string_view name,
                                                 std::string_view base_url, std::string_view api_key_env) {
  LlmProviderStatusDto s;
  s.name = std::string(name);
  s.baseUrl = std::string(base_url);
  s.apiKeyEnv = std::string(api_key_env);
  s.credentialsBackend = config.credentials_backend;
  // A keyless provider counts as configured and returns early, so no source is searched and no
  // withheld-key notice is given.
  if (is_keyless_key_variable(api_key_env)) {
    s.keyless = true;
    s.secretConfigured = true;
    s.secretSource = "keyless";
    return s;
  }
  // A variable holding only whitespace is passed over, so that a blank export does not hide a key
  // in the vault or the store.
  if (auto v = env_value(api_key_env); v && !trim_ws(*v).empty()) {
    s.secretSource = "environment";
    s.secretConfigured = true;
    s.maskedSecretTail = shown_tail(*v);
  } else if (auto vaulted = keys.read_llm_vault_secret(api_key_env)) {
    s.secretSource = "vault";
    s.secretConfigured = true;
    s.maskedSecretTail = shown_tail(*vaulted);
  } else if (auto stored = keys.read_llm_keyring_secret(api_key_env); stored && !trim_ws(*stored).empty()) {
    s.secretSource = std::string(keys.store_name());
    s.secretConfigured = true;
    s.maskedSecretTail = shown_tail(*stored);
  } else {
    s.secretSource = "none";
  }
  // Asked only when there is a key to send: the text explains why a configured key would not go to
  // this base URL.
  if (s.secretConfigured) {
    if (auto allowed = key_may_travel_to(base_url); !allowed) s.keyWithheld = allowed.error().message();
  }
  return s;
}

// Picks the line of a program's output that is worth showing, at most 200 characters of it. For
// "20:15:03 starting\r\n\r\nbad model" the first line is skipped for its leading "20", the second
// is blank once its "\r" is gone, and "bad model" is returned.
std::string first_meaningful_line(std::string_view text) {
  size_t start = 0;
  // start can equal the size, on empty text or after a final newline; that round sees one empty
  // line and then breaks.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode(line);
    // The spaces around ERROR and WARN are part of the match, so a line that begins or ends with
    // the word is not skipped by this test.
    const bool skipped = line.empty() || line.find(" ERROR ") != std::string_view::npos ||
                         line.find(" WARN ") != std::string_view::npos ||
                         (line.size() >= 2 && line.substr(0, 2) == "20");
    if (!skipped) return first_chars(line, 200);
    if (end == text.size()) break;
    start = end + 1;
  }
  // When every line was skipped, the start of the whole text is still better than an empty
  // message.
  return first_chars(trim_unicode(text), 200);
}

// Turns a raw failure into advice by looking for known phrases, and the first match wins, so the
// order of the checks matters. For an ordinary provider, "401 after rate limit" is reported as a
// rejected key because that check comes before the one for rate limits. The phrases must be lower
// case, since they are compared with a lowered copy.
std::string classify_verify_failure(std::string_view message, std::string_view api_key_env) {
  const std::string lower = ascii_lower(message);
  if (is_coding_agent(api_key_env)) {
    const bool claude = api_key_env == "CLAUDE_CODE_CLI";
    const std::string_view program = claude ? "claude" : "codex";
    // The two programs are signed in to differently: `claude` is run by itself, `codex` needs its
    // login subcommand.
    const std::string_view login = claude ? "claude" : "codex login";
    if (contains_any(lower,
                     {"token_revoked", "refresh_token_invalidated", "sign in again", "session has ended",
                      "not logged in", "/login", "401 unauthorized", "invalid_token"})) {
      return fmt::format(
          "Your `{}` sign-in has expired. Run `{}` in Terminal, sign in again, then press Test.", program,
          login);
    }
    if (contains_any(lower, {"rate limit", "usage limit", "quota", "429"})) {
      return fmt::format(
          "The `{}` subscription has hit its usage limit. Wait for it to reset, or switch chat to another "
          "brain "
          "for now.",
          program);
    }
    if (contains_any(lower, {"no such file", "not found"})) {
      return fmt::format("The `{}` CLI is no longer installed on this computer.", program);
    }
    // The broadest phrase of this group, so it comes last: "api_error 429" has already been
    // answered as a usage limit.
    if (contains_any(lower, {"api_error"})) {
      return fmt::format(
          "The `{}` CLI could not reach its service — usually a lapsed sign-in. Run `{}` in Terminal, then "
          "press "
          "Test.",
          program, login);
    }
  }
  // Also reached by a command-line program whose message matched none of the phrases above.
  if (contains_any(lower, {"connection refused", "tcp connect error", "error sending request"})) {
    return "Could not reach the provider. If this is Ollama, start it (`ollama serve`); otherwise check the "
           "network.";
  }
  if (contains_any(lower, {"invalid api key", "invalid_api_key", "unauthorized", "401"})) {
    return "The API key was rejected. Re-enter it and press Connect again.";
  }
  if (contains_any(lower, {"rate limit", "429"})) {
    return "The provider is rate limiting this account. Wait a moment and press Test again.";
  }
  // Nothing matched, so the user sees a line of the original message with its case kept.
  return first_meaningful_line(message);
}

// Empty means saved; otherwise the result is the response to send. Callers must have checked
// control_state, which is dereferenced here without a test. They change the list in memory first
// and call this before acknowledging the change.
awaitable<std::optional<Response>> save_llm_settings(const ServerState& state, std::string_view what,
                                                     const std::function<void()>& take_back) {
  ControlState& world = *state.control_state;
  // The rows first (a refused commit takes them back itself), then the snapshot for what only it holds.
  Status saved = co_await commit_journal_now(world);
  // Runs only if the rows were committed, so one failure answer below serves both steps.
  if (saved) saved = co_await write_world_through(world, services_or_none(state.world_services));
  if (saved) co_return std::nullopt;
  // The caller's undo runs when either step failed; an empty function means the caller has none to
  // offer.
  if (take_back) take_back();
  co_return not_made_response(what, saved.error().joined());
}

namespace {

// Gathers names from the configuration, the default provider and the stored list, then resolves
// each one the way the other routes do, so the status describes the endpoint a call would really
// use.
awaitable<Response> list_llm_provider_status(const ServerState& state, const LlmSettingsDeps& deps,
                                             const Request& req) {
  if (!state.app_config) co_return error_response(503, "The gateway's configuration is not loaded yet");
  const config::AppConfig& config = *state.app_config;
  std::vector<std::string> names;
  // Names that differ only in ASCII case count as one, and the spelling that came first is kept: a
  // stored "OpenAI" adds no second row beside a configured "openai".
  auto known = [&](std::string_view n) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& m) { return ascii_iequals(m, n); });
  };
  for (const auto& [name, _] : config.llm_providers) names.push_back(name);
  // The default provider may be named in the configuration without an entry of its own.
  if (!known(config.llm_provider)) names.push_back(config.llm_provider);
  if (state.control_state) {
    // Works on a copy, so the list is not held while the names are compared.
    const auto stored = state.control_state->llm_providers.copy();
    for (const auto& p : stored) {
      if (!known(p.name)) names.push_back(p.name);
    }
  }
  // Sorted without regard to case; being stable, the sort keeps names that lower to the same text
  // in the order they were gathered.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return unicode_lower(a) < unicode_lower(b);
  });
  std::vector<LlmProviderStatusDto> out;
  for (const auto& name : names) {
    auto rt = resolve_provider_runtime(state, name);
    // A name that neither source can resolve, such as a default without a definition, is left out
    // instead of failing the whole list.
    if (!rt) continue;
    out.push_back(compute_llm_provider_status(config, *deps.keys, rt->name, rt->base_url, rt->api_key_env));
  }
  // The keys are the operator's: another account learns whether one is set, not any of its characters.
  if (!req.auth || !is_operator(*req.auth)) {
    for (auto& s : out) s.maskedSecretTail.reset();
  }
  co_return json_ok(out);
}

awaitable<Response> list_llm_providers(const ServerState& state) {
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  co_return json_ok(state.control_state->llm_providers.committed_copy());
}

// The body is parsed before the state is looked at, so a malformed request gets its own error even
// while the world is loading. The provider enters the list in memory first and is acknowledged
// only once it has been saved.
awaitable<Response> create_llm_provider(const ServerState& state, Request& req, const WorkspaceCtx&) {
  auto body = json_body<CreateLlmProviderRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  LlmProvider record{new_uuid(), body->name, body->provider_type, body->base_url, body->api_key_env};
  // Judged and added under the one lock, so that two creations at once cannot both take a variable.
  auto clash = state.control_state->llm_providers.write(
      [&](RowEditor<LlmProvider>& list) -> std::optional<std::string> {
        if (auto refused = stored_provider_key_clash(record, list.rows())) return refused;
        // Pushed as a copy, since the record is also the answer.
        list.push_back(record);
        return std::nullopt;
      });
  if (clash) co_return error_response(409, fmt::format("The model provider was not added: {}.", *clash));
  if (auto unsaved = co_await save_llm_settings(state, "model provider")) co_return std::move(*unsaved);
  co_return json_ok(record);
}

// Applies only the members that were sent, and answers with the row as it stands after the edit.
awaitable<Response> update_llm_provider(const ServerState& state, Request& req, const WorkspaceCtx&) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = json_body<UpdateLlmProviderRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  // Kept outside the lambda because a clash and an unknown id both return an empty result; this
  // tells them apart.
  std::optional<std::string> clash;
  auto changed = state.control_state->llm_providers.write(
      [&](RowEditor<LlmProvider>& list) -> std::optional<LlmProvider> {
        const auto found =
            std::find_if(list.begin(), list.end(), [&](const LlmProvider& p) { return p.id == *id; });
        if (found == list.end()) return std::nullopt;
        // The edit is made on a copy, so a clash leaves the stored row exactly as it was.
        LlmProvider edited = *found;
        if (body->name) edited.name = *body->name;
        if (body->provider_type) edited.provider_type = *body->provider_type;
        if (body->base_url) edited.base_url = body->base_url;
        if (body->api_key_env) edited.api_key_env = body->api_key_env;
        // A rename or a move elsewhere may make the variable another provider's.
        if ((clash = stored_provider_key_clash(edited, list.rows()))) return std::nullopt;
        LlmProvider* it = list.find(*id);
        *it = std::move(edited);
        return *it;
      });
  // Must come before the test of `changed`, or a clash would be answered as an unknown id.
  if (clash) co_return error_response(409, fmt::format("The model provider was not changed: {}.", *clash));
  if (!changed) co_return error_response(404, "No model provider with this id");
  if (auto unsaved = co_await save_llm_settings(state, "model provider")) co_return std::move(*unsaved);
  co_return json_ok(*changed);
}

// Refusals use the same body shape as a success, so a client can read `error` whatever the status.
Response credential_refusal(int status, std::string message) {
  CredentialOutcome out;
  out.error = std::move(message);
  return json_ok(out, status);
}

// Proves the key before keeping it: the provider must answer a model listing made with it, and
// only then is it stored. A failed listing stores nothing and leaves whatever key was there
// before.
awaitable<Response> set_llm_provider_credential(const ServerState& state, const LlmSettingsDeps& deps,
                                                Request& req, const WorkspaceCtx&) {
  auto name = path_value(req, "name");
  if (!name) co_return std::move(name.error());
  auto body = json_body<SetLlmProviderCredentialBody>(req);
  if (!body) co_return std::move(body.error());
  if (!state.app_config) co_return credential_refusal(503, "app config unavailable");
  auto rt = resolve_provider_runtime(state, *name);
  if (!rt) co_return credential_refusal(404, "unknown provider");
  // Pasted keys often carry a space or a newline at the ends; the trimmed form is both the one
  // tested and the one stored.
  const std::string key(trim_ws(body->api_key));
  if (key.empty()) co_return credential_refusal(400, "API key must not be empty");
  llm_provider_probe::ProbeLimits limits;
  limits.timeout = deps.listing_timeout;
  // Uses the provider's own base URL and the key from the request, not the stored one, so the
  // listing judges the new key.
  auto listed = co_await llm_provider_probe::fetch_model_ids(*deps.http, rt->base_url, key, rt->api_key_env,
                                                             std::move(limits));
  if (!listed) {
    control_api_log()->warn("credential probe failed; key not stored provider={} error={}", *name,
                            listed.error().joined());
    co_return credential_refusal(400, listed.error().joined());
  }
  if (is_keyless_key_variable(rt->api_key_env)) {
    co_return credential_refusal(400, "This provider is keyless; API key storage does not apply");
  }
  // One copy is read: a key the vault's own copy would hide is refused rather than kept unused.
  if (auto hidden = deps.keys->vault_copy_in_the_way(rt->api_key_env))
    co_return credential_refusal(409, *hidden);
  auto stored = deps.keys->store_llm_api_key(rt->api_key_env, key);
  if (!stored) {
    // The key is good; the credential store cannot take it now (its reason says what to do).
    control_api_log()->warn("store_llm_api_key failed error={} provider={}", stored.error().joined(), *name);
    co_return credential_refusal(503, stored.error().joined());
  }
  CredentialOutcome out;
  out.ok = true;
  // The count comes from the listing that proved the key, so no second request is made.
  out.modelCount = listed->size();
  // Names where the key went, as the credential store reported it.
  out.storedIn = std::move(*stored);
  co_return json_ok(out);
}

// Past the parsing of the path and body, failures are told in the result with ok false and not by
// an error status, so the client shows them as the outcome of the test.
awaitable<Response> test_llm_provider(const ServerState& state, const LlmSettingsDeps& deps, Request& req,
                                      const WorkspaceCtx& ctx) {
  auto name = path_value(req, "name");
  if (!name) co_return std::move(name.error());
  auto body = json_body<TestLlmProviderBody>(req);
  if (!body) co_return std::move(body.error());
  LlmProviderTestResult result;
  if (!state.app_config) {
    result.error = "app config unavailable";
    co_return json_ok(result);
  }
  auto rt = resolve_provider_runtime(state, *name);
  if (!rt) {
    result.error = "unknown provider";
    co_return json_ok(result);
  }
  // A command-line provider has no listing to fetch, so being installed is the whole test here;
  // whether it is signed in shows only when it is verified.
  if (is_coding_agent(rt->api_key_env)) {
    const std::string program = rt->api_key_env == "CODEX_CLI" ? "codex" : "claude";
    const bool installed = co_await deps.program_installed(program);
    if (installed) {
      result.ok = true;
      // Matches the single "default" entry that list_llm_provider_models() gives for the same
      // providers.
      result.modelCount = 1;
    } else {
      result.error = fmt::format(
          "the `{}` CLI is not installed on this machine — install it and sign in, then retry", program);
    }
    co_return json_ok(result);
  }
  ListingPlan plan = plan_listing(deps, *rt, body->baseUrl, ctx);
  auto listed = co_await llm_provider_probe::fetch_model_ids(
      *deps.http, std::move(plan.base_url), std::move(plan.key), rt->api_key_env, std::move(plan.limits));
  if (listed) {
    result.ok = true;
    // Set here and not read from the reply: the listing hands back model ids or an error, without
    // a status.
    result.httpStatus = 200;
    result.modelCount = listed->size();
  } else {
    result.error = listed.error().joined();
  }
  co_return json_ok(result);
}

// Goes further than the listing test: it sends one tiny chat request along the route that a
// preference resolves to, and passes only if text comes back. Outcomes are told in the result
// body, including the case where the state is not loaded.
awaitable<Response> verify_llm_provider(const ServerState& state, const LlmSettingsDeps& deps, Request& req) {
  auto name = path_value(req, "name");
  if (!name) co_return std::move(name.error());
  auto body = json_body<VerifyLlmProviderBody>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return json_ok(LlmProviderVerifyResult::failed("control state unavailable"));
  if (!state.app_config) co_return json_ok(LlmProviderVerifyResult::failed("app config unavailable"));
  const config::AppConfig& config = *state.app_config;
  std::string preference(trim_ws(body->model.value_or("")));
  if (preference.empty()) preference = "default";
  // No route means that the provider cannot be used yet, so the user is told to connect it before
  // testing.
  auto route = resolve_llm_for_preference(config, *state.control_state, *name, preference);
  if (!route) {
    co_return json_ok(LlmProviderVerifyResult::failed(
        fmt::format("`{}` is not connected yet — press Connect first, then test", *name)));
  }
  LlmProviderVerifyResult result;
  // Set ahead of the checks below, so that a refused base or a failed call still names its
  // provider and model.
  result.provider = route->provider;
  result.model = route->model;
  const std::string key = deps.keys->resolve_llm_api_key_for_entity(route->api_key_env);
  // The adapter refuses such a base too; asked here, the answer says so in the rule's own words
  // instead of as a failed model call.
  if (!is_keyless_key_variable(route->api_key_env) && !key.empty()) {
    if (auto allowed = key_may_travel_to(route->base_url); !allowed) {
      result.error = allowed.error().joined();
      co_return json_ok(result);
    }
  }
  std::shared_ptr<llm::LlmProvider> client =
      build_llm_client(config, route->base_url, key, route->api_key_env, *deps.adapters);
  llm::CompletionRequest request;
  request.model = route->model;
  request.messages.resize(2);
  request.messages[0].role = llm::ChatRole::System;
  request.messages[0].content = "You are a connection test. Reply with exactly one word.";
  request.messages[1].role = llm::ChatRole::User;
  request.messages[1].content = "Reply with the single word: CONNECTED";
  // One word is asked for, so a small limit keeps the test cheap and short.
  request.max_tokens = 32;
  request.temperature = 0.0f;
  request.stream = false;
  const auto started = std::chrono::steady_clock::now();
  // The result has two layers: an empty outer value means that the time ran out, and a full one
  // holds either the reply or the call's error. They are tested in that order below.
  auto answer = co_await complete_within(std::move(client), std::move(request), deps.verify_timeout);
  // Measured before the outcome is examined, so timeouts and failed calls report their latency
  // too.
  result.latencyMs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count());
  if (!answer) {
    result.error = fmt::format("no answer within {}s — the provider is installed but not responding",
                               std::chrono::duration_cast<std::chrono::seconds>(deps.verify_timeout).count());
    co_return json_ok(result);
  }
  if (!*answer) {
    const std::string message = answer->error().joined();
    control_api_log()->warn("provider verification failed provider={} error={}", route->provider, message);
    // The log line above keeps the full message; the client gets the classified wording.
    result.error = classify_verify_failure(message, route->api_key_env);
    co_return json_ok(result);
  }
  const llm::CompletionResponse& reply = **answer;
  // The model named in the reply replaces the one asked for, since a preference such as "default"
  // need not be the model that answered. A reply that names none clears the field instead of
  // repeating a guess.
  if (reply.model.empty()) {
    result.model.reset();
  } else {
    result.model = reply.model;
  }
  // The view must look into a string that outlives it, not into value_or's temporary.
  const std::string content = reply.content.value_or("");
  const std::string_view text = trim_unicode(content);
  // An answer of only whitespace fails the test even though the call itself succeeded.
  if (text.empty()) {
    result.error = "the provider answered but returned no text — it is reachable but not producing output";
    co_return json_ok(result);
  }
  result.ok = true;
  // Any text passes: the reply is not compared with the word that was asked for, and its first 160
  // characters are shown.
  result.reply = first_chars(text, 160);
  co_return json_ok(result);
}

// Unlike the test route, this one answers failures with an error status, because its body has no
// place for an error.
awaitable<Response> list_llm_provider_models(const ServerState& state, const LlmSettingsDeps& deps,
                                             Request& req, const WorkspaceCtx& ctx) {
  auto name = path_value(req, "name");
  if (!name) co_return std::move(name.error());
  auto query = query_params<LlmModelsQuery>(req);
  if (!query) co_return std::move(query.error());
  if (!state.app_config) co_return error_response(503, "The gateway's configuration is not loaded yet");
  auto rt = resolve_provider_runtime(state, *name);
  if (!rt) co_return error_response(404, "No model provider with this name");
  LlmProviderModelsResponse out;
  // Decided before the listing is planned, so a caller's baseUrl has no effect for these
  // providers.
  if (is_coding_agent(rt->api_key_env)) {
    out.models.push_back({"default"});
    co_return json_ok(out);
  }
  ListingPlan plan = plan_listing(deps, *rt, query->baseUrl, ctx);
  auto listed = co_await llm_provider_probe::fetch_model_ids(
      *deps.http, std::move(plan.base_url), std::move(plan.key), rt->api_key_env, std::move(plan.limits));
  if (!listed) {
    control_api_log()->warn("list_llm_provider_models probe failed provider={} error={}", *name,
                            listed.error().joined());
    // The reason goes to the log only; the caller, who may be any signed-in account, gets a
    // general message.
    co_return error_response(502, "The model provider did not answer the model listing");
  }
  for (auto& id : *listed) out.models.push_back({std::move(id)});
  co_return json_ok(out);
}

}  // namespace

// Each handler holds its own copy of the state and a share of deps. The coroutines keep references
// into those copies, so the handlers must stay alive while a request is running.
void register_llm_provider_routes(ApiRouter& api, const ServerState& state,
                                  std::shared_ptr<const LlmSettingsDeps> deps) {
  Handler status = [state, deps](Request& req) { return list_llm_provider_status(state, *deps, req); };
  Handler list = [state](Request&) { return list_llm_providers(state); };
  WorkspaceHandler create = [state](Request& req, const WorkspaceCtx& ctx) {
    return create_llm_provider(state, req, ctx);
  };
  WorkspaceHandler update = [state](Request& req, const WorkspaceCtx& ctx) {
    return update_llm_provider(state, req, ctx);
  };
  WorkspaceHandler credential = [state, deps](Request& req, const WorkspaceCtx& ctx) {
    return set_llm_provider_credential(state, *deps, req, ctx);
  };
  WorkspaceHandler test = [state, deps](Request& req, const WorkspaceCtx& ctx) {
    return test_llm_provider(state, *deps, req, ctx);
  };
  Handler verify = [state, deps](Request& req) { return verify_llm_provider(state, *deps, req); };
  WorkspaceHandler models = [state, deps](Request& req, const WorkspaceCtx& ctx) {
    return list_llm_provider_models(state, *deps, req, ctx);
  };
  // Open to every signed-in account, which is why the handler itself removes the key tails for
  // anyone who is not an operator.
  api.get("/api/llm/provider-status", Access::SignedIn, std::move(status));
  api.get("/api/llm/providers", Access::SignedIn, std::move(list));
  api.post("/api/llm/providers", Access::Operator, std::move(create));
  api.patch("/api/llm/providers/{id}", Access::Operator, std::move(update));
  api.post("/api/llm/providers/{name}/credential", Access::Operator, std::move(credential));
  api.post("/api/llm/providers/{name}/test", Access::Operator, std::move(test));
  api.post("/api/llm/providers/{name}/verify", Access::Operator, std::move(verify));
  // Also open to signed-in accounts and takes a caller's baseUrl, so it relies on plan_listing()
  // to hold back the key and to set the address check.
  api.get("/api/llm/providers/{name}/models", Access::SignedIn, std::move(models));
}

}  // namespace qv::gateway::api
