/*
 * Asks a director's model for the text of a beat. A run resolves a route (address, key name and
 * model), builds a system and a user message from the DirectorBeat, makes one call with a time
 * limit and turns the answer into a DirectorRun or an error. The first run and the local retry
 * share run_on and differ only in their route, so the same beat gives the same messages on both.
 * Retrying is left to the caller: run does not start the local lane by itself.
 */
#include "gateway/src/heartbeat/director_runner.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "gateway/src/agent/model_call.hpp"
#include "gateway/src/agent/provider_selection.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/director_store.hpp"
#include "gateway/src/world/entity_prompt.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

// Bounds the answer of the model; the longest reply that the instructions below ask for is 150
// words.
constexpr uint32_t kMaxTokens = 400;

std::string trimmed(std::string_view s) {
  return std::string(trim_ascii(s));
}

// The task that user_prompt sets for a beat with a brief, in place of the general question. A new
// kind needs its own case here, or the prompt goes out without an instruction.
std::string_view kind_instruction(BeatConditionKind kind) {
  switch (kind) {
    case BeatConditionKind::Setup:
      return "This entity is not configured enough to act on yet. Ask exactly one question \u2014 the one "
             "whose "
             "answer unlocks the most \u2014 and say in a single line what it would let this entity do. Do "
             "not "
             "invent status, do not list tasks, do not ask more than one question.";
    case BeatConditionKind::Reminder:
      return "In one short paragraph (\u2264120 words), tell the owner what needs their attention right now: "
             "what "
             "is blocked, what is owed to someone else, and the single highest-leverage next action. Be "
             "specific to "
             "this entity's actual state \u2014 no generic advice.";
    case BeatConditionKind::Review:
      return "In \u2264150 words, review the period since the last review against this entity's goal: what "
             "actually moved, what stalled, and the one correction to make next. Name the evidence you are "
             "relying "
             "on. If nothing moved, say so plainly rather than padding.";
    case BeatConditionKind::Ideas:
      return "Offer two or three options the owner has probably not considered for this entity, each in one "
             "line "
             "with a concrete first step. Ground them in this entity's real situation and goal. Skip "
             "anything "
             "already tried or already on the list \u2014 say so if you have nothing new.";
    case BeatConditionKind::Drive:
      return "Report in \u2264120 words on the mission you are driving: what the last round of work actually "
             "produced, and what the next step is. Judge by evidence, not by claims. If there is nothing to "
             "drive "
             "right now, say so plainly in one line.";
  }
  return "";
}

// The director, the entity, its active mission and the director's lessons, assembled as every
// model that works on an entity reads them.
std::string system_prompt(const DirectorBeat& beat) {
  // The input holds pointers into the beat, not copies, so the beat must stay unchanged and alive
  // until the prompt is assembled.
  prompt_assembly::PromptInput input;
  input.lessons = &beat.lessons;
  input.director = &beat.director;
  input.entity = &beat.entity;
  input.mission = beat.mission ? &*beat.mission : nullptr;
  input.director_block = director_store::assemble_director_block;
  return prompt_assembly::assemble_system_prompt(input);
}

std::string user_prompt(const DirectorBeat& beat) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(beat.now);
  // The first 19 characters of an RFC 3339 time are the date, a "T" at index 10 and the time to
  // the second. Cutting there drops the zone mark, which the sentence below replaces with the word
  // UTC, and the "T" becomes a space.
  std::string when = format_rfc3339(secs).substr(0, 19);
  when[10] = ' ';
  std::string out =
      "A scheduled heartbeat just fired at " + when + " UTC for the entity \"" + beat.entity.name + "\".";
  if (beat.brief) {
    out.append("\n\n").append(kind_instruction(beat.brief->kind));
    // A standing brief of only whitespace is treated as none, so the prompt has no label with
    // nothing after it.
    if (beat.brief->standing_brief && !trim_ascii(*beat.brief->standing_brief).empty()) {
      out += "\n\nThis beat's standing brief: " + trimmed(*beat.brief->standing_brief);
    }
    if (!beat.brief->recent_beats.empty()) {
      out +=
          "\n\nRecent beats for this entity, newest first \u2014 build on these rather than restating them. "
          "If "
          "something you flagged before is still open, say that it is still open and escalate; if it closed, "
          "acknowledge it and move on:";
      // The beats are numbered from 1 in the order they are held. The sentence above promises
      // newest first, so whoever fills recent_beats must supply that order; gather_beat_context
      // keeps the order of the store.
      for (size_t i = 0; i < beat.brief->recent_beats.size(); ++i) {
        out += "\n" + std::to_string(i + 1) + ". " + trimmed(beat.brief->recent_beats[i]);
      }
    }
  } else {
    out +=
        " In one short paragraph (\u2264120 words), tell the user what they should know or do right now, "
        "drawing on "
        "the canonical entity, the active mission's narrative + pinned notes, and any lessons learned.";
  }
  // Added with or without a brief, since the answer is recorded as plain text.
  out += "\n\nNo greeting, no sign-off, no markdown formatting.";
  return out;
}

}  // namespace

namespace director_runner {

// Provider and model are filled in separately. A director that names only a model keeps it and
// takes the provider from the operations preference; one that names both never consults the
// preference. Values of only whitespace count as missing.
config::LlmRoute resolve_director_provider(const config::AppConfig& config, const ControlState& world,
                                           const Director& director, const OperationsPreference& operations) {
  std::string provider = trimmed(director.model_provider.value_or(""));
  std::string model = trimmed(director.model_name.value_or(""));
  std::optional<std::string_view> task_kind;
  if (provider.empty() || model.empty()) {
    // Without a preference callback the configured provider is used and the model stays empty,
    // which leaves the choice to resolve_llm_for_task.
    auto [ops_provider, ops_model] =
        operations ? operations(world, config) : std::pair<std::string, std::string>(config.llm_provider, "");
    if (provider.empty()) provider = ops_provider;
    if (model.empty()) model = ops_model;
    // The task kind goes along only when the director left something open; a director that names
    // both is resolved without it.
    task_kind = "heartbeat";
  }
  config::LlmRoute route = config::resolve_llm_for_task(config, task_kind, provider, model);
  // Follows model aliases until a name is not in the table or stands for itself. If "fast" maps to
  // "m1" and "m1" has no entry, the route ends at "m1" after one hop. The limit of five ends a
  // cycle: with a to b and b to a, starting at a, the loop stops at b.
  for (int hop = 0; hop < 5; ++hop) {
    auto alias = config.llm_models.find(route.model);
    if (alias == config.llm_models.end() || alias->second.model == route.model) break;
    route.model = alias->second.model;
    // Address and key name are replaced together, so that a key is not sent to another provider's
    // address. When the alias names a provider that is not configured, both stay as they were.
    if (auto p = config.llm_providers.find(alias->second.provider); p != config.llm_providers.end()) {
      route.base_url = p->second.base_url;
      route.api_key_env = p->second.api_key_env;
    }
  }
  return route;
}

// Any one of the three signs is enough, so a route with another key name still counts as local
// when its address contains ":11434", the default port of Ollama. run_local_retry uses the answer
// to avoid trying the same kind of lane twice.
bool is_local_lane(const config::LlmRoute& route) {
  return route.api_key_env == "OLLAMA_API_KEY" || route.base_url.find(":11434") != std::string::npos ||
         route.base_url.find("ollama") != std::string::npos;
}

// The model is a parameter of its own because it comes from the resolved route, which can differ
// from the name the director carries.
llm::CompletionRequest build_request(const DirectorBeat& beat, const std::string& model) {
  std::string system = system_prompt(beat);
  std::vector<std::string> lines;
  for (const auto& m : beat.memories) {
    // Blank lines are dropped before the heading is considered, so memories of only whitespace add
    // no empty section. The lines " a ", "" and "b" become "- a" and "- b".
    if (!trim_ascii(m).empty()) lines.push_back("- " + trimmed(m));
  }
  if (!lines.empty()) {
    system += "\n\n## Entity memory\n";
    for (size_t i = 0; i < lines.size(); ++i) system += (i ? "\n" : "") + lines[i];
  }
  llm::CompletionRequest request;
  request.model = model;
  request.messages = {llm::ChatMessage{llm::ChatRole::System, std::move(system), std::nullopt, std::nullopt},
                      llm::ChatMessage{llm::ChatRole::User, user_prompt(beat), std::nullopt, std::nullopt}};
  request.max_tokens = kMaxTokens;
  request.temperature = beat.director.temperature;
  return request;
}

}  // namespace director_runner

// The config, world and adapters are dereferenced without a check during a run and must not be
// null. The three callbacks may be empty: no key resolver means an empty key, no preference means
// the configured provider, and no lock check means that an empty key goes on to the client
// builder.
LlmDirectorRunner::LlmDirectorRunner(std::shared_ptr<const config::AppConfig> config,
                                     std::shared_ptr<ControlState> world,
                                     std::shared_ptr<const LlmAdapterFactory> adapters,
                                     DirectorKeyResolver resolve_key,
                                     OperationsPreference operations_preference,
                                     std::chrono::milliseconds timeout, DirectorKeyLocked key_locked)
    : config_(std::move(config)),
      world_(std::move(world)),
      adapters_(std::move(adapters)),
      resolve_key_(std::move(resolve_key)),
      operations_preference_(std::move(operations_preference)),
      timeout_(timeout),
      key_locked_(std::move(key_locked)) {}

// Takes references, which stay valid because run and run_local_retry hold the beat and the route
// in their own frames while they await this.
asio::awaitable<Result<DirectorRun>> LlmDirectorRunner::run_on(const config::LlmRoute& route,
                                                               const DirectorBeat& beat) {
  const std::string key = resolve_key_ ? resolve_key_(route.api_key_env) : std::string();
  // Asked only when no key was found. Ending here names the locked vault as the cause, instead of
  // a later error from a call made without the key. An empty key that is not locked goes on, as a
  // lane may work without one.
  if (key.empty() && key_locked_ && key_locked_(route.api_key_env)) {
    co_return fail("the key {} is in the locked vault: no call was made without it", route.api_key_env);
  }
  std::shared_ptr<llm::LlmProvider> client =
      build_llm_client(*config_, route.base_url, key, route.api_key_env, *adapters_);
  if (!client) co_return fail("no model client for director {}", beat.director.id);
  auto request = director_runner::build_request(beat, route.model);
  auto answer = co_await complete_within(client, std::move(request), timeout_);
  // The outer layer is empty when the time ran out; an error of the call itself sits inside and is
  // passed on unchanged below.
  if (!answer) {
    // The cast cuts to whole seconds, so a limit of 1500 ms is reported as 1 s.
    co_return fail("director model call timed out after {} s",
                   std::chrono::duration_cast<std::chrono::seconds>(timeout_).count());
  }
  if (!*answer) co_return fail(std::move(answer->error()));
  const llm::CompletionResponse& response = **answer;
  std::string content = trimmed(response.content.value_or(""));
  // Missing content and content of only whitespace both count as a failure, which lets
  // summarize_beat go on to the retry instead of recording a blank text.
  if (content.empty()) co_return fail("director returned empty content");
  // The model recorded is the one the response names, not the one the route asked for.
  co_return DirectorRun{std::move(content), response.model, response.input_tokens, response.output_tokens,
                        response.latency_ms};
}

// The beat is taken by value so that this coroutine owns it across its suspensions.
asio::awaitable<Result<DirectorRun>> LlmDirectorRunner::run(DirectorBeat beat) {
  const auto route =
      director_runner::resolve_director_provider(*config_, *world_, beat.director, operations_preference_);
  co_return co_await run_on(route, beat);
}

// Returns none when there is no other lane to try, and a result, good or failed, once the local
// lane has been called.
asio::awaitable<std::optional<Result<DirectorRun>>> LlmDirectorRunner::run_local_retry(DirectorBeat beat) {
  // Resolved again because run does not hand its route back; the preference callback is given the
  // world as it is now.
  const auto route =
      director_runner::resolve_director_provider(*config_, *world_, beat.director, operations_preference_);
  if (director_runner::is_local_lane(route)) co_return std::nullopt;
  auto local = config::resolve_local_ollama_lane(*config_);
  if (!local) co_return std::nullopt;
  // The lane brings its own model, so neither the director's model nor the aliases apply here. The
  // director's temperature and prompt still do, through build_request.
  const config::LlmRoute lane{local->base_url, local->api_key_env, local->model, std::nullopt};
  co_return co_await run_on(lane, beat);
}

}  // namespace qv::gateway
