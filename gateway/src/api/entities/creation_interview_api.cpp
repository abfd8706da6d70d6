/*
 * Runs the chat-like interview that ends in a new entity, over six signed-in HTTP routes. The
 * session is stored state: most requests load it, check that it belongs to the caller's workspace,
 * change a copy and save it back under that session's record lock. An answer passes through a
 * language model, which may fill several fields at once, before the step moves on by one.
 * Completion turns the collected answers into an entity, makes its folders, stores the entity and
 * only then deletes the session. The answer and complete handlers share one InterviewLane; the
 * JSON mappings sit between the request types and the handlers.
 */
#include "gateway/src/api/entities/creation_interview_api.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/blocking_pools.hpp"
#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/ids.hpp"
#include "common/json/value.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "credentials/keyring.hpp"
#include "gateway/src/agent/llm_adapter_factory.hpp"
#include "gateway/src/agent/model_call.hpp"
#include "gateway/src/agent/provider_selection.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/config/routing.hpp"
#include "gateway/src/entity/colour_palette.hpp"
#include "gateway/src/entity/creation_interview.hpp"
#include "gateway/src/mirror/entity_folder.hpp"
#include "gateway/src/policy/host_gate.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/record_locks.hpp"
#include "gateway/src/vault/credential_resolver.hpp"
#include "gateway/src/vault/secret_store.hpp"
#include "gateway/src/world/feed_appender.hpp"
#include "gateway/src/world/heartbeat_defaults.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway::api {
namespace {

struct StartCreationRequest {
  std::string entity_name;
  std::optional<std::string> workspace_id;
};
// Filled by position in start, so the member order is part of the contract: a reordering must be
// made there too. The two neighbouring strings, question and help, would swap without a compile
// error.
struct StartCreationResponse {
  std::string session_id;
  std::string question;
  std::string help;
  CreationProgress progress;
  std::string proposed_colour;
  std::vector<ColourSwatch> palette;
};
// The answer must be present in the body even when skip is true; its text is then ignored.
struct AnswerQuestionRequest {
  std::string session_id;
  std::string answer;
  bool skip = false;
};
// The defaults describe an unfinished interview. The two optional texts are set only while there
// is a question left to ask.
struct AnswerQuestionResponse {
  std::optional<std::string> next_question;
  std::optional<std::string> help;
  CreationProgress progress;
  bool complete = false;
  std::vector<std::string> fields_auto_filled;
};
struct UpdateColourRequest {
  std::string session_id;
  std::string colour;
};
struct UpdateColourResponse {
  std::string colour;
};
// Built by position in list, so keep the member order in step with the initializer there.
struct SessionSummary {
  std::string session_id;
  std::string entity_name;
  std::string created_at;
  bool complete = false;
  uint64_t fields_filled = 0;
  uint64_t total_fields = kInterviewSteps;
  // The question the interview is at, so an unfinished one can be taken up again; none when complete.
  std::optional<std::string> question;
  std::optional<std::string> help;
};
struct ListSessionsResponse {
  std::vector<SessionSummary> sessions;
};
// force_complete lets an entity be made from an interview with questions still open; the fields
// nobody answered are then copied over as they stand in the session.
struct CompleteCreationRequest {
  std::string session_id;
  bool force_complete = false;
};
struct CompleteCreationResponse {
  Entity entity;
};

}  // namespace
}  // namespace qv::gateway::api

namespace qv::json {
using namespace qv::gateway::api;
// These specializations must live in the namespace of the RecordFields template, which is why the
// anonymous namespace is closed above and opened again below. The request types remain visible
// here because it is the same translation unit.
template <>
struct RecordFields<StartCreationRequest> {
  using T = StartCreationRequest;
  static constexpr std::string_view name = "StartCreationRequest";
  static constexpr auto fields =
      std::make_tuple(required("entityName", &T::entity_name), optional("workspaceId", &T::workspace_id));
};
template <>
struct RecordFields<StartCreationResponse> {
  using T = StartCreationResponse;
  static constexpr std::string_view name = "StartCreationResponse";
  static constexpr auto fields =
      std::make_tuple(required("sessionId", &T::session_id), required("question", &T::question),
                      required("help", &T::help), required("progress", &T::progress),
                      required("proposedColour", &T::proposed_colour), required("palette", &T::palette));
};
template <>
struct RecordFields<AnswerQuestionRequest> {
  using T = AnswerQuestionRequest;
  static constexpr std::string_view name = "AnswerQuestionRequest";
  static constexpr auto fields = std::make_tuple(required("sessionId", &T::session_id),
                                                 required("answer", &T::answer), defaulted("skip", &T::skip));
};
template <>
struct RecordFields<AnswerQuestionResponse> {
  using T = AnswerQuestionResponse;
  static constexpr std::string_view name = "AnswerQuestionResponse";
  static constexpr auto fields =
      std::make_tuple(nullable("nextQuestion", &T::next_question), nullable("help", &T::help),
                      required("progress", &T::progress), required("complete", &T::complete),
                      required("fieldsAutoFilled", &T::fields_auto_filled));
};
template <>
struct RecordFields<UpdateColourRequest> {
  using T = UpdateColourRequest;
  static constexpr std::string_view name = "UpdateColourRequest";
  static constexpr auto fields =
      std::make_tuple(required("sessionId", &T::session_id), required("colour", &T::colour));
};
template <>
struct RecordFields<UpdateColourResponse> {
  using T = UpdateColourResponse;
  static constexpr std::string_view name = "UpdateColourResponse";
  static constexpr auto fields = std::make_tuple(required("colour", &T::colour));
};
template <>
struct RecordFields<SessionSummary> {
  using T = SessionSummary;
  static constexpr std::string_view name = "SessionSummary";
  static constexpr auto fields =
      std::make_tuple(required("sessionId", &T::session_id), required("entityName", &T::entity_name),
                      required("createdAt", &T::created_at), required("complete", &T::complete),
                      required("fieldsFilled", &T::fields_filled), required("totalFields", &T::total_fields),
                      optional("question", &T::question), optional("help", &T::help));
};
template <>
struct RecordFields<ListSessionsResponse> {
  using T = ListSessionsResponse;
  static constexpr std::string_view name = "ListSessionsResponse";
  static constexpr auto fields = std::make_tuple(required("sessions", &T::sessions));
};
template <>
struct RecordFields<CompleteCreationRequest> {
  using T = CompleteCreationRequest;
  static constexpr std::string_view name = "CompleteCreationRequest";
  static constexpr auto fields =
      std::make_tuple(required("sessionId", &T::session_id), defaulted("forceComplete", &T::force_complete));
};
template <>
struct RecordFields<CompleteCreationResponse> {
  using T = CompleteCreationResponse;
  static constexpr std::string_view name = "CompleteCreationResponse";
  static constexpr auto fields = std::make_tuple(required("entity", &T::entity));
};
}  // namespace qv::json

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

// The longest one answer waits for the model. When it runs out, the interview goes on without the
// model's reading and the typed text is stored under the question that was asked.
constexpr std::chrono::seconds kExtractionTimeout{120};

// One outgoing client and one key resolver for every extraction of the process, made when the first
// answer needs them; and the sessions being completed, so that one interview makes one entity.
struct InterviewLane {
  // Guards the making of adapters and keys. If making them throws, the flag stays unset and the
  // next answer tries again.
  std::once_flag made;
  std::shared_ptr<AdapterFactory> adapters;
  std::shared_ptr<CredentialResolver> keys;

  // Guards only the set below. It is taken for a single insert or erase and never held across a
  // co_await, since a coroutine may resume on another thread than the one that locked it.
  std::mutex completing_mutex;
  // Ids of the sessions whose completion is running. An id is in here from the claim in complete
  // until complete_claimed has returned.
  std::set<std::string> completing;
};

// The caller's session, or none (also for another workspace's).
awaitable<std::optional<EntityCreationSession>> caller_session(const ServerState& state, std::string id,
                                                               std::string workspace_id) {
  // The closure has its own copy of the id, so the work on the pool does not depend on the
  // caller's string.
  std::function<Result<std::optional<EntityCreationSession>>()> load =
      [id]() -> Result<std::optional<EntityCreationSession>> { return load_session(id); };
  auto loaded = co_await run_blocking_or_inline(state.io_pool(), std::move(load));
  // A failed load, an unknown id and another workspace's session all come out the same, so the
  // handlers answer each with the same 404 and do not reveal which it was.
  if (!loaded || !*loaded || (*loaded)->workspace_id != workspace_id) co_return std::nullopt;
  co_return std::move(**loaded);
}

// The lock of one session, held while a change reads the live session, changes it and writes it
// back, so that two changes at once (an answer and the colour, from two tabs) each apply to the
// session as the other left it. None in a state a test built by hand without locks.
awaitable<std::optional<RecordLocks::RecordHold>> hold_session(const ServerState& state,
                                                               const std::string& id) {
  std::optional<RecordLocks::RecordHold> held;
  // The prefix and the separator character keep this key apart from locks that other records take
  // under a bare id. Callers keep the returned hold in a local until they return, which covers the
  // save as well as the read.
  if (state.record_locks)
    held.emplace(co_await state.record_locks->hold_record("creation-interview\x1f" + id));
  co_return held;
}

// Takes the session by value and moves it into the closure. The handlers pass a copy and go on
// using their own session to build the reply.
awaitable<Status> save(const ServerState& state, EntityCreationSession session) {
  std::function<Status()> write = [session = std::move(session)]() { return save_session(session); };
  co_return co_await run_blocking_or_inline(state.io_pool(), std::move(write));
}

// The model's reading of an answer: the keys it filled with their texts, in its order (a key outside
// the seven is reported but stores nothing). None when no model can be asked. The model never picks
// the entity's folder: a "local_path" it offers is dropped.
using FilledFields = std::vector<std::pair<std::string, std::string>>;
// The two empty results mean different things. No value means there is no model to ask, and answer
// turns it into a 503. An empty list means the model was asked but gave nothing usable (an error,
// a timeout, text that is not a JSON object), and answer then stores the typed text itself.
awaitable<std::optional<FilledFields>> extract_fields_with_llm(InterviewLane& lane,
                                                               const config::AppConfig& config,
                                                               const EntityCreationSession& session,
                                                               std::string answer) {
  const config::LlmRoute route =
      config::resolve_llm_for_task(config, std::nullopt, config.llm_provider, config.agent_default_model);
  if (trim_unicode(route.model).empty()) co_return std::nullopt;
  // Done here rather than at registration, so a process that never reads an answer makes no
  // client. Concurrent first answers wait for one another, and after that both pointers are only
  // read.
  std::call_once(lane.made, [&] {
    lane.adapters = std::make_shared<AdapterFactory>(std::make_shared<HttpClient>());
    lane.keys = std::make_shared<CredentialResolver>(process_secret_store());
  });
  const std::string key = lane.keys->resolve_llm_api_key_for_entity(route.api_key_env);
  std::shared_ptr<llm::LlmProvider> client =
      build_llm_client(config, route.base_url, key, route.api_key_env, *lane.adapters);
  if (!client) co_return std::nullopt;
  llm::CompletionRequest request;
  request.model = route.model;
  // The system message carries the instructions built from the session, and the user message
  // carries the answer exactly as typed, so the two are not mixed into one text.
  request.messages.resize(2);
  request.messages[0].role = llm::ChatRole::System;
  request.messages[0].content = extraction_prompt(session);
  request.messages[1].role = llm::ChatRole::User;
  request.messages[1].content = std::move(answer);
  request.max_tokens = 1024;
  request.temperature = 0.2f;
  // The reply is parsed as one JSON document, so it is needed whole.
  request.stream = false;
  const std::chrono::milliseconds limit = kExtractionTimeout;
  auto reply = co_await complete_within(std::move(client), std::move(request), limit);
  FilledFields filled;
  // The outer level is empty on a timeout, the inner one holds the model call's error. Both must
  // be tested before the content is read, and the log line tells them apart.
  if (!reply || !*reply) {
    control_api_log()->warn("LLM extraction failed: {}", reply ? (*reply).error().joined() : "timed out");
    co_return filled;
  }
  // Parsing without exceptions: malformed text gives a discarded value instead of a throw. A reply
  // without content is parsed as an empty text, which is not valid JSON and ends the same way.
  const Json parsed = Json::parse((**reply).content.value_or(""), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) co_return filled;
  for (const auto& [name, value] : parsed.items()) {
    // For example, {"goals": "Ship it", "notes": " ", "local_path": "/x", "stage": 3} leaves only
    // goals: the blank text, the folder and the number are passed over.
    if (name == "local_path" || !value.is_string()) continue;
    std::string text = value.get<std::string>();
    if (trim_unicode(text).empty()) continue;
    filled.emplace_back(name, std::move(text));
  }
  co_return filled;
}

constexpr std::string_view kInterviewNoConfig = "The gateway configuration is not loaded yet";
constexpr std::string_view kInterviewNoSession = "No creation interview with this id in your workspace";

// ---- start ----

awaitable<Response> start(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto body = json_body<StartCreationRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.app_config) co_return error_response(503, kInterviewNoConfig);
  EntityCreationSession session;
  session.id = new_uuid();
  // The colour is derived from the session's id at once, so there is one to propose before any
  // question is answered; the colour route can replace it later.
  session.proposed_colour = pick_entity_colour(session.id);
  session.entity_name = body->entity_name;
  // The caller's workspace, whatever the body names: the session is shown to it alone.
  session.workspace_id = ctx.workspace_id;
  session.created_at = now_rfc3339(*system_clock());
  session.updated_at = now_rfc3339(*system_clock());
  // Saved before the reply is built: the caller learns the session's id only when there is a
  // stored session behind it.
  const Status saved = co_await save(state, session);
  if (!saved) co_return file_refused("interview", saved.error().joined());
  const InterviewQuestion first = get_question(session);
  StartCreationResponse out{session.id,
                            first.question,
                            first.help,
                            interview_progress(session),
                            *session.proposed_colour,
                            entity_colour_palette()};
  co_return json_ok(out);
}

// ---- answer ----

AnswerQuestionResponse answer_of(const EntityCreationSession& session, std::vector<std::string> filled) {
  // The question is looked up only for an unfinished session, because after the last step there is
  // none to fetch. Here complete and the step must already have been moved on.
  AnswerQuestionResponse out;
  if (!session.complete) {
    InterviewQuestion next = get_question(session);
    out.next_question = std::move(next.question);
    out.help = std::move(next.help);
  }
  out.progress = interview_progress(session);
  out.complete = session.complete;
  out.fields_auto_filled = std::move(filled);
  return out;
}

awaitable<Response> answer(const ServerState& state, InterviewLane& lane, Request& req,
                           const WorkspaceCtx& ctx) {
  auto body = json_body<AnswerQuestionRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.app_config) co_return error_response(503, kInterviewNoConfig);
  std::optional<EntityCreationSession> read =
      co_await caller_session(state, body->session_id, ctx.workspace_id);
  if (!read) co_return error_response(404, kInterviewNoSession);
  // The reply for an interview that is already complete: full progress, no next question, and
  // nothing stored. It is used both before the model is asked and again under the lock.
  auto done = [] {
    AnswerQuestionResponse out;
    out.progress = {kInterviewSteps, kInterviewSteps, 100};
    out.complete = true;
    return json_ok(out);
  };
  if (read->complete) co_return done();
  const std::vector<std::string_view>& keys = interview_field_keys();
  // Remembered for the comparison under the lock. If two tabs both read step 2, the first to save
  // moves the session to 3; the second then finds 3 where it expects 2 and gets the 409, so its
  // text does not land under the wrong question.
  const size_t step = read->current_step;
  // Keeps the index into keys within range. A session whose step is already past the end but not
  // marked complete gets an empty key, and the code below then records nothing for the step
  // itself.
  const bool asked = step < kInterviewSteps;
  const std::string_view step_key = asked ? keys[step] : std::string_view();
  // Only a real answer reaches the folder checks and the model. Skipping therefore works with no
  // model configured; a blank answer without skip also moves on one step, but records no field.
  const bool answered = !body->skip && !trim_unicode(body->answer).empty();
  // The checks and the model's reading take their time, and are made on the session as it was read;
  // the answer then goes into the live session, under its lock.
  FilledFields filled;
  if (answered) {
    // The folder answer is a path the gateway will create: it may not climb out of where it names,
    // and the host gate hears of it now rather than after six more answers.
    if (step_key == "local_path") {
      if (has_parent_component(trim_unicode(body->answer))) {
        co_return text_response(400, "The folder may not contain '..'.");
      }
      // This path serves only the gate's decision. The session keeps the text as typed, and
      // completion normalizes it again with the new entity's id in place of the session's.
      const std::string folder =
          normalize_local_path_input(body->answer, read->entity_name, read->id, ctx.workspace_id);
      const policy::HostGate gate(state.app_config->host);
      auto admitted = co_await gate.run_folder_on(state.io_pool(), ctx.workspace_id, folder);
      if (!admitted) co_return host_refusal_text(admitted.error());
    }
    auto extracted = co_await extract_fields_with_llm(lane, *state.app_config, *read, body->answer);
    if (!extracted) {
      co_return error_response(
          503, "No language model is configured to read the answer. Add a provider in Settings.");
    }
    filled = std::move(*extracted);
  }

  // Taken only after the model has replied, so a colour change or a cancel need not wait for up to
  // two minutes. The session is read again because it may have been changed, finished or cancelled
  // in that time.
  auto held = co_await hold_session(state, read->id);
  std::optional<EntityCreationSession> session =
      co_await caller_session(state, body->session_id, ctx.workspace_id);
  if (!session) co_return error_response(404, kInterviewNoSession);
  if (session->complete) co_return done();
  // Another answer took this question meanwhile: this one was given to a question no longer asked.
  if (session->current_step != step) {
    co_return error_response(409, "The interview moved on meanwhile: read it again and retry");
  }
  std::vector<std::string> filled_keys;
  if (body->skip) {
    // The suffix marks a skipped field apart from an answered one; list strips it again when it
    // counts the fields.
    if (asked) session->answered_fields.push_back(std::string(step_key) + ":skipped");
  } else if (answered) {
    // The model may fill fields other than the one asked, and they are kept too. Each key is
    // copied into answered_fields before it is moved into the reply's list.
    for (auto& [key, text] : filled) {
      store_answer_for_field(session->collected, key, text);
      session->answered_fields.push_back(key);
      filled_keys.push_back(std::move(key));
    }
    // Makes sure the asked question gets its answer when the model gave none for it. If goals was
    // asked and the model returned only notes, notes keeps the model's text and goals gets the
    // typed one. The folder answer takes this path as well, because the model's local_path is
    // dropped.
    if (asked && std::find(session->answered_fields.begin(), session->answered_fields.end(), step_key) ==
                     session->answered_fields.end()) {
      session->answered_fields.push_back(std::string(step_key));
      store_answer_for_field(session->collected, step_key, body->answer);
    }
  }
  // One step per request, however many fields were filled: the model's extra fields do not cause
  // later questions to be passed over.
  session->current_step += 1;
  session->updated_at = now_rfc3339(*system_clock());
  // Set in the same save as the last step, so a stored session that went through here never has
  // its step at the end without being marked complete.
  if (session->current_step >= kInterviewSteps) session->complete = true;
  const Status saved = co_await save(state, *session);
  if (!saved) co_return file_refused("interview", saved.error().joined());
  co_return json_ok(answer_of(*session, std::move(filled_keys)));
}

// ---- colour ----

awaitable<Response> colour(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto body = json_body<UpdateColourRequest>(req);
  if (!body) co_return std::move(body.error());
  // Locked before the read, so an answer saved at the same time is not overwritten by an older
  // copy of the session.
  auto held = co_await hold_session(state, body->session_id);
  std::optional<EntityCreationSession> session =
      co_await caller_session(state, body->session_id, ctx.workspace_id);
  if (!session) co_return error_response(404, kInterviewNoSession);
  // Trimmed and put in lower case before the comparison, and stored in that form: " #A1B2C3 " is
  // looked up as "#a1b2c3". The reply returns the stored form.
  const std::string wanted = ascii_lower(trim_unicode(body->colour));
  if (!is_palette_colour(wanted)) {
    std::string offered;
    for (const ColourSwatch& swatch : entity_colour_palette())
      offered += (offered.empty() ? "" : ", ") + swatch.hex;
    co_return error_response(400, "colour must be one of the palette's colours: " + offered);
  }
  session->proposed_colour = wanted;
  session->updated_at = now_rfc3339(*system_clock());
  const Status saved = co_await save(state, *session);
  if (!saved) co_return file_refused("interview", saved.error().joined());
  co_return json_ok(UpdateColourResponse{wanted});
}

// ---- list and cancel ----

awaitable<Response> list(const ServerState& state, Request&, const WorkspaceCtx& ctx) {
  std::function<Result<std::vector<EntityCreationSession>>()> load_all =
      []() -> Result<std::vector<EntityCreationSession>> { return load_all_sessions(); };
  auto sessions = co_await run_blocking_or_inline(state.io_pool(), std::move(load_all));
  ListSessionsResponse out;
  // When the sessions cannot be loaded, the list is answered empty rather than with an error.
  if (sessions) {
    const std::vector<std::string_view>& keys = interview_field_keys();
    for (const EntityCreationSession& s : *sessions) {
      if (s.workspace_id != ctx.workspace_id) continue;
      // Each field once, answered or skipped, however often the model filled it.
      std::set<std::string> touched;
      // The suffix ":skipped" is 8 characters long, hence the 8. With a and b as known keys, the
      // entries a, a:skipped, b and c count as 2: a once, b once, and c not at all, since it is no
      // interview field.
      for (const std::string& entry : s.answered_fields) {
        const std::string key = entry.ends_with(":skipped") ? entry.substr(0, entry.size() - 8) : entry;
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) touched.insert(key);
      }
      SessionSummary summary{s.id,           s.entity_name,   s.created_at, s.complete,
                             touched.size(), kInterviewSteps, {},           {}};
      // A finished session has no current question, so both texts stay unset for it.
      if (!s.complete) {
        InterviewQuestion at = get_question(s);
        summary.question = std::move(at.question);
        summary.help = std::move(at.help);
      }
      out.sessions.push_back(std::move(summary));
    }
  }
  co_return json_ok(out);
}

awaitable<Response> cancel(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "session_id");
  if (!id) co_return std::move(id.error());
  // The delete waits for a change in progress. Without the lock, an answer that had already read
  // the session could save it after the delete and bring it back.
  auto held = co_await hold_session(state, *id);
  // Another workspace's session is left alone, with the same answer as an unknown one.
  if (!co_await caller_session(state, *id, ctx.workspace_id))
    co_return error_response(404, kInterviewNoSession);
  std::function<Status()> remove = [id = *id]() -> Status {
    delete_session(id);
    return {};
  };
  co_await run_blocking_or_inline(state.io_pool(), std::move(remove));
  co_return status_response(204);
}

// ---- complete ----

Entity entity_from_session(const EntityCreationSession& s, const std::string& id,
                           const std::string& workspace_id, const std::string& folder) {
  // One answer feeds several members: the profile is also the description and setup.what_it_is,
  // the goals are also setup.primary_goal, and the active context is also the stage. A change to
  // one of these sources shows in all of them.
  Entity e;
  e.id = id;
  e.name = s.entity_name;
  e.description = s.collected.profile;
  e.owner = workspace_id;
  e.workspace_id = workspace_id;
  e.status = "Learning";
  e.dept = "General";
  e.visibility = EntityVisibility::Workspace;
  e.is_personal = false;
  e.file_count = 0;
  e.stage = s.collected.active_context;
  e.profile = s.collected.profile;
  e.goals = s.collected.goals;
  e.active_context = s.collected.active_context;
  e.operating_rules = s.collected.operating_rules;
  e.notes = s.collected.notes;
  e.content_pipeline = s.collected.content_pipeline;
  e.setup.what_it_is = s.collected.profile;
  e.setup.primary_goal = s.collected.goals;
  // Both paths start as the project folder. complete_claimed later replaces local_path with the
  // mirror's folder, while default_workspace_root keeps this one.
  e.default_workspace_root = folder;
  e.local_path = folder;
  // The stored colour is checked against the palette again, as the session may hold none or one
  // the palette no longer offers. The fallback is derived from the entity's id, not the session's.
  e.colour = s.proposed_colour && is_palette_colour(*s.proposed_colour) ? *s.proposed_colour
                                                                        : pick_entity_colour(id);
  return e;
}

// Expects that complete has checked control_state and claimed the session id. The order matters:
// the folder is judged and made first, then the entity enters the list in memory, then it is
// persisted, and the session is deleted last, so that a failure on the way leaves the interview to
// be completed again.
awaitable<Response> complete_claimed(const ServerState& state, const CompleteCreationRequest& body,
                                     const WorkspaceCtx& ctx) {
  ControlState& world = *state.control_state;
  // The entity is made from the session as it stands, and nothing changes it meanwhile.
  auto held = co_await hold_session(state, body.session_id);
  std::optional<EntityCreationSession> session =
      co_await caller_session(state, body.session_id, ctx.workspace_id);
  if (!session) co_return error_response(404, kInterviewNoSession);
  if (!session->complete && !body.force_complete) {
    co_return error_response(
        400, "The interview is not finished; answer the remaining questions or send forceComplete");
  }

  // The entity gets an id of its own; the session's id is not carried over.
  const std::string id = new_uuid();
  const std::string typed = session->collected.local_path.value_or("");
  if (has_parent_component(trim_unicode(typed)))
    co_return text_response(400, "The folder may not contain '..'.");
  std::string folder = normalize_local_path_input(typed, session->entity_name, id, ctx.workspace_id);
  // The folder is made on this machine: the host gate decides it, as it stands now (the answer was
  // checked when given, but the settings or the disk may have changed since). A workspace the host is
  // closed to that answered no folder still gets its entity, its project folder named but not made.
  const policy::HostGate gate(state.app_config ? state.app_config->host : config::HostSettings{});
  // A typed folder is put to the gate whatever the workspace's rights, so a refusal reaches the
  // caller. With no folder typed, the gate is asked only if the workspace may use the host.
  if (!trim_unicode(typed).empty() || gate.may_use_host(ctx.workspace_id)) {
    auto admitted = co_await gate.run_folder_on(state.io_pool(), ctx.workspace_id, folder);
    if (!admitted) co_return host_refusal_text(admitted.error());
    // From here on the entity names the path the gate returned, which is also the one created
    // below, and not the text that was submitted to it.
    folder = lossy_utf8(admitted->string());
    // Made beneath the folder the gate judged, from its descriptor and never through a link: a part
    // of the path turned into one since makes the completion fail instead of a folder elsewhere.
    std::function<Status()> make_folder = [judged = *admitted]() -> Status {
      auto made = make_folder_exactly(judged);
      if (!made) return tl::unexpected(std::move(made.error()));
      return {};
    };
    const Status made = co_await run_blocking_or_inline(state.io_pool(), std::move(make_folder));
    if (!made) {
      // The disk refused (a part of the path turned into a link or a file, no room, no right): the
      // machine's fault, said as the workspace decision says it, and nothing was made.
      control_api_log()->warn("Failed to create entity directory: {}", made.error().joined());
      co_return error_response(
          424, fmt::format("Could not create the entity's project folder, so nothing was made: {}",
                           made.error().joined()));
    }
  }

  Entity entity = entity_from_session(*session, id, ctx.workspace_id, folder);
  refresh_creation_readiness(entity);
  std::optional<std::string> mirror_path;
  // The closure works on locals by reference, so it must have finished before this coroutine goes
  // on; mirror_path is read straight after the await.
  std::function<void()> mirror = [&] {
    if (auto dir = mirror::ensure_entity_folder(ctx.workspace_id, entity)) mirror_path = dir->string();
  };
  co_await run_mirror_work(world, std::move(mirror));
  // If the mirror folder could not be made, local_path ends up empty. The entity is still created.
  entity.local_path = std::move(mirror_path);

  // The row is added in memory first because the next step persists the current row. Until that
  // succeeds the entry is provisional and is removed again by its id.
  world.entities.write_noted([&](std::vector<Entity>& entities, ListEdits&) { entities.push_back(entity); });
  const WorldServices& services = services_or_none(state.world_services);
  const Status saved = co_await persist_current_entity_row(world, services, entity);
  if (!saved) {
    // Taken out again, and the interview kept: completing it again makes the entity once.
    world.entities.write([&](std::vector<Entity>& entities) {
      std::erase_if(entities, [&](const Entity& e) { return e.id == entity.id; });
    });
    co_return not_made_response("entity", saved.error().joined(),
                                "Nothing was made; complete the interview again.");
  }
  // Only now are the answers no longer needed. Deleting them before the save would leave nothing
  // to retry from.
  std::function<Status()> remove = [sid = session->id]() -> Status {
    delete_session(sid);
    return {};
  };
  co_await run_blocking_or_inline(state.io_pool(), std::move(remove));
  // The entity is already stored and the session gone, so a failure here is only logged and the
  // request still succeeds.
  if (services.heartbeats) {
    auto provisioned = co_await provision_default_heartbeats(services.heartbeats, entity, ctx.workspace_id);
    if (!provisioned) {
      control_api_log()->warn("default heartbeat provisioning failed entity_id={} error={}", entity.id,
                              provisioned.error().joined());
    }
  }
  co_return json_ok(CompleteCreationResponse{std::move(entity)});
}

// Claims the session id, runs the completion and releases the claim whatever response came back. A
// request arriving meanwhile gets a 409 at once instead of waiting for the record lock, and the
// claim also holds where no record locks exist. One arriving after a success finds no session and
// gets the 404.
awaitable<Response> complete(const ServerState& state, InterviewLane& lane, Request& req,
                             const WorkspaceCtx& ctx) {
  auto body = json_body<CompleteCreationRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  // One completion per session at a time; the session file is gone after the first succeeds.
  {
    std::lock_guard<std::mutex> hold(lane.completing_mutex);
    // insert reports false when the id is already in the set, so the test and the claim are one
    // step under the mutex.
    if (!lane.completing.insert(body->session_id).second) {
      co_return error_response(409, "This interview is already being completed");
    }
  }
  Response out = co_await complete_claimed(state, *body, ctx);
  {
    // Released after a refusal too; otherwise an unfinished interview could not be completed later
    // in this process.
    std::lock_guard<std::mutex> hold(lane.completing_mutex);
    lane.completing.erase(body->session_id);
  }
  co_return out;
}

}  // namespace

void register_creation_interview_routes(ApiRouter& api, const ServerState& state) {
  // One lane for both handlers that need it, kept alive by their shared pointers.
  auto lane = std::make_shared<InterviewLane>();
  // Each handler keeps its own copy of state and passes it on by reference. The coroutines read
  // that copy after they suspend, so a handler has to outlive the requests it started.
  WorkspaceHandler start_handler = [state](Request& req, const WorkspaceCtx& ctx) {
    return start(state, req, ctx);
  };
  WorkspaceHandler answer_handler = [state, lane](Request& req, const WorkspaceCtx& ctx) {
    return answer(state, *lane, req, ctx);
  };
  WorkspaceHandler colour_handler = [state](Request& req, const WorkspaceCtx& ctx) {
    return colour(state, req, ctx);
  };
  WorkspaceHandler list_handler = [state](Request& req, const WorkspaceCtx& ctx) {
    return list(state, req, ctx);
  };
  WorkspaceHandler cancel_handler = [state](Request& req, const WorkspaceCtx& ctx) {
    return cancel(state, req, ctx);
  };
  WorkspaceHandler complete_handler = [state, lane](Request& req, const WorkspaceCtx& ctx) {
    return complete(state, *lane, req, ctx);
  };
  api.post("/api/entities/conversational/start", Access::SignedIn, std::move(start_handler));
  api.post("/api/entities/conversational/answer", Access::SignedIn, std::move(answer_handler));
  api.post("/api/entities/conversational/colour", Access::SignedIn, std::move(colour_handler));
  api.get("/api/entities/conversational/sessions", Access::SignedIn, std::move(list_handler));
  api.del("/api/entities/conversational/{session_id}", Access::SignedIn, std::move(cancel_handler));
  api.post("/api/entities/conversational/complete", Access::SignedIn, std::move(complete_handler));
}

}  // namespace qv::gateway::api
