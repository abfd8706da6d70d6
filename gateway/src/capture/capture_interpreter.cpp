/*
 * Builds the two prompts, calls the model once and turns its answer into a response.
 * interpret_capture drives the rest: it copies a catalogue out of the world, resolves a client,
 * awaits the completion and passes the text to parse_capture_response. A readable answer goes
 * through response_from_model, which normalises and bounds it; an unreadable one ends in
 * fallback_task_response or clarify_response, depending on the requested action. Failures before a
 * text exists come back as status codes, whereas a text that cannot be read still gives a normal
 * response.
 */
#include "gateway/src/capture/capture_interpreter.hpp"

#include <algorithm>
#include <exception>

#include <spdlog/logger.h>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_visibility.hpp"
#include "gateway/src/state/entity_workspace.hpp"

// Lets capture_user_prompt print the catalogue as JSON; the keys are the "id + name" that the
// system prompt tells the model to expect.
template <>
struct qv::json::RecordFields<qv::gateway::capture::CatalogEntry> {
  using T = qv::gateway::capture::CatalogEntry;
  static constexpr std::string_view name = "CatalogEntry";
  static constexpr auto fields = std::make_tuple(required("id", &T::id), required("name", &T::name));
};

namespace qv::gateway::capture {
namespace {

constexpr double kFallbackConfidence = 0.35;
// Counted in characters, not bytes, by first_chars.
constexpr std::size_t kTitleChars = 140;
constexpr uint32_t kMaxTokens = 1024;
constexpr float kTemperature = 0.2f;

const std::shared_ptr<spdlog::logger>& capture_log() {
  static const auto log = qv::logger("quorvessan_world::capture");
  return log;
}

// The text when it has content, else none.
const std::string* content_of(const std::optional<std::string>& text) {
  // The pointer leads to the caller's own string, untrimmed, and is valid only as long as that
  // optional is; trimming serves the test alone.
  if (!text || trim_unicode(*text).empty()) return nullptr;
  return &*text;
}
bool has_content(const std::optional<std::string>& text) {
  return content_of(text) != nullptr;
}

bool asks_for_task(const std::optional<std::string>& requested_action) {
  // The match is exact: interpret_capture trims the word but keeps its case, so "task" counts and
  // "Task" does not.
  return requested_action &&
         (*requested_action == "note" || *requested_action == "task" || *requested_action == "reminder");
}

// The first `limit` characters of `text` (whole UTF-8 sequences; a broken byte counts as one).
std::string first_chars(std::string_view text, std::size_t limit) {
  const auto chars = utf8_chars(text);
  if (chars.size() <= limit) return std::string(text);
  // chars[limit] is the first character to drop, and its byte offset is the length to keep. For
  // "ab€d" with limit 3 the offsets are 0, 1, 2 and 5, so 5 bytes remain: "ab€". The size check
  // above keeps the index in range.
  return std::string(text.substr(0, chars[limit].offset));
}

// The first {...} of `text` whose braces balance, strings skipped; none when the text ends first.
std::optional<std::string_view> first_balanced_object(std::string_view text) {
  // Scanning starts at the first brace, so quotes in any prose before it cannot upset the string
  // state. In x {"a":"}"} y the object opens at 2, the brace at 8 lies in a string and is skipped,
  // and the one at 10 brings depth to 0, giving 9 bytes.
  const size_t open = text.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return text.substr(open, i - open + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

// The intent words here must stay among those normalize_intent returns, and the draft keys must
// match the CaptureDraft codec; change them together.
std::string capture_system_prompt() {
  return "You are the Capture Interpreter. Classify the user's message into exactly one intent and return "
         "one JSON "
         "object only.\n"
         "\n"
         "When `requestedAction` is `note`, `task`, or `reminder`, treat the request as task creation unless "
         "the only "
         "blocker is ambiguity that requires `clarify`. Do not downgrade those to `chat`.\n"
         "\n"
         "Allowed intent values (string, use exactly these spellings):\n"
         "- \"chat\" \u2014 general question or conversation; no structural create.\n"
         "- \"create_entity\" \u2014 user wants a new entity/hub (brand, product, project, etc.).\n"
         "- \"create_space\" \u2014 user wants a workspace/namespace (v1: treat as an entity container; use "
         "space "
         "name).\n"
         "- \"create_entity_and_space\" \u2014 both an entity and a named workspace root.\n"
         "- \"create_task\" \u2014 user wants a task/todo/work item.\n"
         "- \"clarify\" \u2014 ambiguous (e.g. multiple matching entities); ask one short question.\n"
         "\n"
         "Rules:\n"
         "- Use the provided entity catalog (id + name). If the user likely refers to one entity, set "
         "\"entityMatch\" "
         "to that entity id.\n"
         "- If multiple plausible entities, set intent to \"clarify\" and list their ids in "
         "\"candidateEntityIds\" "
         "with a clear \"clarifyingQuestion\".\n"
         "- \"confidence\" is a number from 0 to 1.\n"
         "- \"draft\" object may include: entityName, entityType, entitySummary, spaceName, taskTitle, "
         "taskBody, "
         "chatMessage (all optional strings).\n"
         "- Use null for optional fields when absent (not empty string), except intent and confidence are "
         "always "
         "set.\n"
         "\n"
         "Return JSON only with these keys: intent, confidence, entityMatch, candidateEntityIds, "
         "clarifyingQuestion, "
         "draft.\n"
         "No markdown fences, no commentary.";
}

std::string capture_user_prompt(std::string_view message, const std::optional<std::string>& requested_action,
                                const std::optional<std::string>& selected_entity_id,
                                const std::optional<std::string>& workspace_context,
                                const std::vector<CatalogEntry>& catalog) {
  std::string catalog_text = catalog.empty() ? "[]" : json::to_json_pretty(catalog);
  std::string out = "User text:\n" + std::string(message);
  out += "\n\nEntity catalog (workspace):\n" + catalog_text;
  // Blank optional parts are left out with their labels, so the model sees no empty heading.
  if (const auto* action = content_of(requested_action)) out += "\n\nrequestedAction: " + *action;
  if (const auto* id = content_of(selected_entity_id)) out += "\n\nSelected entity id (UI context): " + *id;
  if (const auto* context = content_of(workspace_context)) {
    out += "\n\nWorkspace / user context:\n" + *context;
  }
  out += "\n\nReturn JSON only.";
  return out;
}

std::string normalize_intent(std::string_view word) {
  std::string w = ascii_lower(trim_unicode(word));
  // Only spaces become underscores; hyphens stay, which is why the hyphenated spellings are listed
  // below. "Create Entity Space" turns into "create_entity_space" and then
  // "create_entity_and_space".
  std::replace(w.begin(), w.end(), ' ', '_');
  if (w == "chat" || w == "message" || w == "conversation") return "chat";
  if (w == "clarify" || w == "ambiguous") return "clarify";
  if (w == "create_task" || w == "create-task") return "create_task";
  if (w == "create_space" || w == "create-space") return "create_space";
  if (w == "create_entity" || w == "create-entity") return "create_entity";
  if (w == "create_entity_and_space" || w == "create-entity-and-space" || w == "create_entity_space") {
    return "create_entity_and_space";
  }
  // An unknown word is not an error here; response_from_model turns it into Clarify.
  return w;
}

std::optional<LlmCaptureRaw> parse_capture_response(std::string_view answer) {
  const std::string_view unwrapped = trim_unicode(strip_code_fences(answer));
  // The whole text is tried first; the brace search is for answers with commentary around the
  // object.
  if (auto whole = json::decode<LlmCaptureRaw>(unwrapped)) return std::move(*whole);
  auto object = first_balanced_object(unwrapped);
  if (!object) return std::nullopt;
  // Only the first balanced object is tried: if it does not decode, later ones are not looked at.
  auto first = json::decode<LlmCaptureRaw>(*object);
  if (!first) return std::nullopt;
  return std::move(*first);
}

CaptureInterpretResponse fallback_task_response(std::string_view message) {
  CaptureInterpretResponse r;
  r.intent = CaptureIntent::CreateTask;
  r.confidence = kFallbackConfidence;
  // Without a line break find gives npos, and substr then takes the whole message.
  std::string_view line = message.substr(0, message.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = trim_unicode(line);
  if (!line.empty()) r.draft.task_title = first_chars(line, kTitleChars);
  // The body repeats the title line, so nothing is lost when a long title is cut.
  r.draft.task_body = std::string(message);
  return r;
}

CaptureInterpretResponse clarify_response(std::string question) {
  CaptureInterpretResponse r;
  r.intent = CaptureIntent::Clarify;
  r.confidence = 0.0;
  r.clarifying_question = std::move(question);
  return r;
}

std::string entity_workspace_id(const Entity& entity) {
  return entity_workspace(entity);
}

std::vector<CatalogEntry> capture_catalog(const std::vector<Entity>& entities, std::string_view workspace_id,
                                          const std::optional<std::string>& actor) {
  std::vector<CatalogEntry> out;
  for (const auto& e : entities) {
    // The limit counts entries kept, not entities scanned, so hidden and personal ones use up no
    // place.
    if (out.size() == kCatalogLimit) break;
    if (e.is_personal || !is_entity_visible(e, workspace_id, actor)) continue;
    out.push_back(CatalogEntry{e.id, e.name});
  }
  return out;
}

CaptureInterpretResponse response_from_model(LlmCaptureRaw raw,
                                             const std::optional<std::string>& requested_action) {
  CaptureInterpretResponse r;
  r.intent = capture_intent_from_word(normalize_intent(raw.intent)).value_or(CaptureIntent::Clarify);
  // Only Chat is raised to a task. Clarify stays, even when it came from an unknown intent word.
  if (r.intent == CaptureIntent::Chat && asks_for_task(requested_action))
    r.intent = CaptureIntent::CreateTask;
  // NaN cannot come out of the JSON reader; the bounds cover everything else.
  r.confidence = std::clamp(raw.confidence, 0.0, 1.0);
  if (has_content(raw.entity_match)) r.entity_match = std::move(raw.entity_match);
  if (has_content(raw.clarifying_question)) r.clarifying_question = std::move(raw.clarifying_question);
  r.candidate_entity_ids = std::move(raw.candidate_entity_ids);
  // Without a draft from the model, the response keeps its default one.
  if (raw.draft) r.draft = std::move(*raw.draft);
  return r;
}

boost::asio::awaitable<tl::expected<CaptureInterpretResponse, int>> interpret_capture(
    const ControlState* world, const config::AppConfig* config, const PlannerModel& model,
    std::string workspace_id, std::optional<std::string> actor, CaptureInterpretRequest request) {
  using Refused = tl::unexpected<int>;
  // Checked before the text, so a blank message without a world gives 503, not 400.
  if (!world || !config) co_return Refused(503);
  const std::string message(trim_unicode(request.text));
  if (message.empty()) co_return Refused(400);

  // The entries hold copies of id and name, so the catalogue stays valid after read returns and
  // through the model call.
  std::vector<CatalogEntry> catalog = world->entities.read(
      [&](const std::vector<Entity>& entities) { return capture_catalog(entities, workspace_id, actor); });

  std::optional<std::string> requested_action;
  // A blank action becomes an empty string, which the prompt leaves out and asks_for_task rejects,
  // just like an absent one.
  if (request.requested_action) requested_action = std::string(trim_unicode(*request.requested_action));

  std::string user_prompt =
      capture_user_prompt(message, requested_action, request.entity_id, request.workspace_context, catalog);

  // An unset resolve, no client and a client without a provider all end in the same 503.
  std::optional<PlannerClient> client = model.resolve ? model.resolve(*world, *config) : std::nullopt;
  if (!client || !client->provider) co_return Refused(503);

  llm::CompletionRequest completion;
  completion.model = client->model;
  completion.messages.push_back(llm::ChatMessage{llm::ChatRole::System, capture_system_prompt(), {}, {}});
  completion.messages.push_back(llm::ChatMessage{llm::ChatRole::User, std::move(user_prompt), {}, {}});
  completion.max_tokens = kMaxTokens;
  completion.temperature = kTemperature;
  completion.stream = false;

  // Two layers: the optional is empty when the provider threw, and the Result inside holds an
  // error when it reported one. Both give 502.
  std::optional<Result<llm::CompletionResponse>> answer;
  try {
    auto provider = client->provider;
    answer = co_await provider->complete(std::move(completion));
  } catch (const std::exception&) {
    answer.reset();
  }
  if (!answer || !*answer) co_return Refused(502);

  // A reply without content is not a failed call: it becomes empty text, fails to parse and takes
  // the fallback below.
  const std::string text = (*answer)->content.value_or("");
  if (auto raw = parse_capture_response(text))
    co_return response_from_model(std::move(*raw), requested_action);

  capture_log()->warn("capture interpret parse failed; using fallback requested_action={} raw_output={}",
                      requested_action.value_or(""), utf8_prefix(text, kLoggedOutputLimit));
  // With "reminder" requested, the user still gets a task made from the message; without such an
  // action, a question to rephrase.
  if (asks_for_task(requested_action)) co_return fallback_task_response(message);
  co_return clarify_response(std::string(kUnreadableQuestion));
}

}  // namespace qv::gateway::capture
