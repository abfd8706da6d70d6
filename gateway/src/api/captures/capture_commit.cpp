/*
 * Turns a reviewed capture into a record by choosing a creator from the request's intent.
 * commit_capture normalises the intent and hands over to the chat, task or entity path; each
 * checks its part of the draft, fills the creator's request and translates the creator's failure
 * into a response. The error side of every result is therefore a finished response that the route
 * can send as it is. Creating entities, reading times and the clock come in through
 * CaptureCommitDeps, so they can be replaced without touching the paths.
 */
#include "gateway/src/api/captures/capture_commit.hpp"

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/tasks/creation_refusals.hpp"
#include "gateway/src/capture/capture_interpreter.hpp"
#include "gateway/src/entity/entity_creator.hpp"
#include "gateway/src/heartbeat/reminder_time.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/task_creator.hpp"

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;
using Refused = tl::unexpected<Response>;
using capture::CaptureIntent;

// Limits only a title derived from the body; a title given in the draft is not cut.
constexpr std::size_t kTitleChars = 140;
constexpr std::string_view kEntityNameNeeded = "An entity commit needs the draft's entityName";

// The common test for a usable text: absent, empty and whitespace-only all fail. Dereferencing an
// optional after it returned true is valid, which the paths below rely on.
bool counts(const std::optional<std::string>& text) {
  return text && !trim_unicode(*text).empty();
}

// The first `limit` characters of `text` (whole UTF-8 sequences).
std::string first_chars(std::string_view text, std::size_t limit) {
  const auto chars = utf8_chars(text);
  if (chars.size() <= limit) return std::string(text);
  // The length check above guarantees that chars[limit] exists. Its offset is where the first
  // dropped character starts, so with limit 140 and two-byte characters the cut falls at byte 280
  // and never inside a sequence.
  return std::string(text.substr(0, chars[limit].offset));
}

// Uses the draft's title untouched if it counts, else the first line of the body. A body of "\n
// Pay rent \r\nby Friday" is trimmed first, which drops the leading blank line, and gives "Pay
// rent". Nothing is returned when both are missing or blank.
std::optional<std::string> task_title(const capture::CaptureDraft& draft) {
  if (counts(draft.task_title)) return draft.task_title;
  if (!draft.task_body) return std::nullopt;
  std::string_view body = trim_unicode(*draft.task_body);
  // Without a newline, find returns npos and substr takes the whole body.
  std::string_view line = body.substr(0, body.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = trim_unicode(line);
  if (line.empty()) return std::nullopt;
  return first_chars(line, kTitleChars);
}

std::optional<Timestamp> reminder_time(const capture::CaptureDraft& draft, const CaptureCommitDeps& deps) {
  if (!deps.parse_when) return std::nullopt;
  // Read once, so that title and body are measured against the same instant.
  const Timestamp now = (deps.clock ? deps.clock : system_clock())->now();
  // Title before body: the first text that yields a time wins. With the title "Call the bank" and
  // the body "tomorrow at 9", the title names no time and the body is tried next.
  for (const auto* text : {&draft.task_title, &draft.task_body}) {
    if (!counts(*text)) continue;
    if (auto when = deps.parse_when(**text, now)) return when;
  }
  return std::nullopt;
}

// Makes a command for a director out of the draft's message. Its own checks come before the
// creator is called, so a refusal from them leaves nothing behind.
awaitable<tl::expected<CaptureCommitResponse, Response>> commit_chat(ControlState& world,
                                                                     const WorldServices& services,
                                                                     std::string workspace_id,
                                                                     CaptureCommitRequest request) {
  // The body stands in only for an absent chatMessage. One that is present but blank is chosen and
  // then refused, even if the body has text.
  std::optional<std::string> message =
      request.draft.chat_message ? request.draft.chat_message : request.draft.task_body;
  if (!counts(message)) {
    co_return Refused(error_response(400, "A chat commit needs the draft's chatMessage or taskBody"));
  }
  // A blank directorId counts as not given. One that is given is passed on as it is, for the
  // creator to judge.
  std::optional<std::string> director =
      counts(request.director_id) ? request.director_id : default_director_id(world);
  if (!director)
    co_return Refused(error_response(400, "directorId is required: this gateway has no directors"));
  CreateCommandRequest command;
  command.director_id = std::move(*director);
  command.agent_id = std::move(request.agent_id);
  command.entity_id = std::move(request.entity_id);
  command.mission_id = std::move(request.mission_id);
  command.prompt = std::move(*message);  // NOLINT(bugprone-unchecked-optional-access) counts() checked it
  command.mode = std::move(request.mode);
  command.capture_intent = std::move(request.capture_intent);
  auto created =
      co_await create_command_or_refusal(world, services, std::move(workspace_id), std::move(command));
  if (!created) co_return Refused(std::move(created.error()));
  CaptureCommitResponse out;
  out.ok = true;
  // The ids are copied out before the whole answer is moved into command; moving first would leave
  // them to be read from a moved-from object.
  out.task_id = created->task_id;
  out.entity_id = created->entity_id;
  out.command = std::move(*created);
  co_return out;
}

// Files a task, note or reminder, which differ only in task_kind and, for reminders, in the due
// time. The workspace id is passed to the creator as a copy because the refusal below needs it
// again.
awaitable<tl::expected<CaptureCommitResponse, Response>> commit_task(
    ControlState& world, const WorldServices& services, std::string workspace_id,
    std::optional<std::string> actor, CaptureCommitRequest request, const CaptureCommitDeps& deps) {
  std::optional<std::string> title = task_title(request.draft);
  if (!title) co_return Refused(error_response(400, "A task commit needs the draft's taskTitle or taskBody"));
  CreateTaskRequest task;
  task.title = std::move(*title);
  task.entity_id = std::move(request.entity_id);
  task.mission_id = std::move(request.mission_id);
  task.task_kind = normalize_commit_task_kind(request.task_kind);
  // Copied, not moved: reminder_time still reads the draft's body further down.
  task.content = request.draft.task_body;
  // Filed apart from work made elsewhere, so what came in through the capture box can be found.
  task.dept = "Capture";
  // Committed work always goes to the operations director, whatever the client named.
  task.director_id = "operations";
  task.agent_id = "ops-coordinator";
  // Remembered until the task exists, since the warning belongs only in the answer to a successful
  // commit.
  bool reminder_without_time = false;
  if (task.task_kind == "reminder") {
    // The reminder loop fires by the time in the metadata; a reminder without one would wait forever
    // without anyone being told.
    if (auto when = reminder_time(request.draft, deps)) {
      // One formatted text goes into both the due_at field and the metadata, so the two cannot
      // disagree.
      const std::string due = format_rfc3339(*when);
      task.due_at = due;
      task.metadata = Json{{"due_at", due}, {"reminder_fired", false}};
    } else {
      reminder_without_time = true;
    }
  }
  // Kept for the reason of a refusal: the request itself goes to the creator.
  const std::optional<std::string> entity_id = task.entity_id;
  const std::optional<std::string> mission_id = task.mission_id;
  auto created =
      co_await internal_create_task(world, services, workspace_id, std::move(actor), std::move(task));
  // Must come before the general branch: a failed save is no matter of placement, and the lookup
  // of a placement reason would explain the wrong thing.
  if (!created && created.error() == kTaskNotSaved) co_return Refused(not_made_response("task"));
  if (!created) {
    co_return Refused(task_placement_refusal(world, workspace_id, entity_id, mission_id, created.error()));
  }
  CaptureCommitResponse out;
  out.ok = true;
  out.task_id = created->id;
  if (reminder_without_time) out.message = std::string(kReminderWithoutTime);
  co_return out;
}

// Maps the three entity intents onto one request; they differ in which name is needed and whether
// a folder name is set. The draft is taken by value because its texts are moved out piece by
// piece.
awaitable<tl::expected<CaptureCommitResponse, Response>> commit_entity(ControlState& world,
                                                                       std::string workspace_id,
                                                                       CaptureIntent intent,
                                                                       capture::CaptureDraft draft,
                                                                       const CaptureCommitDeps& deps) {
  CaptureEntityRequest entity;
  switch (intent) {
    case CaptureIntent::CreateSpace: {
      // A present but blank space name does not fall back to the entity name.
      std::optional<std::string> space = draft.space_name ? draft.space_name : draft.entity_name;
      if (!counts(space)) {
        co_return Refused(error_response(400, "A space commit needs the draft's spaceName or entityName"));
      }
      // A space uses one text twice, so the name is copied before the next line moves it away.
      entity.name = *space;  // NOLINT(bugprone-unchecked-optional-access) counts() checked it
      entity.default_workspace_root = std::move(space);
      break;
    }
    case CaptureIntent::CreateEntity:
      if (!counts(draft.entity_name)) co_return Refused(error_response(400, kEntityNameNeeded));
      // NOLINTNEXTLINE(bugprone-unchecked-optional-access) counts() checked it
      entity.name = std::move(*draft.entity_name);
      entity.entity_type = std::move(draft.entity_type);
      break;
    // Reached for the combined intent only, as commit_capture sends chat, task and clarify
    // elsewhere. A blank spaceName falls back here: with entityName "Garden" and spaceName " " the
    // folder name is "Garden", while create_space refuses the same draft.
    default:  // entity and space
      if (!counts(draft.entity_name)) co_return Refused(error_response(400, kEntityNameNeeded));
      // Copied because entity_name may be needed again as the folder name.
      entity.name = *draft.entity_name;  // NOLINT(bugprone-unchecked-optional-access) counts() checked it
      entity.entity_type = std::move(draft.entity_type);
      entity.default_workspace_root =
          counts(draft.space_name) ? std::move(draft.space_name) : draft.entity_name;
      break;
  }
  entity.description = std::move(draft.entity_summary);
  // Checked after the draft, so an incomplete draft gets its 400 even on a gateway that cannot
  // create entities. Calling an empty std::function would throw.
  if (!deps.create_entity)
    co_return Refused(error_response(501, "This gateway cannot create entities from a capture"));
  auto created = co_await deps.create_entity(world, std::move(workspace_id), std::move(entity));
  // The error is a plain int holding either this marker or a status to pass on. The marker has to
  // be caught before the last branch would use it as a status.
  if (!created && created.error() == kEntityNotSaved) co_return Refused(not_made_response("entity"));
  if (!created && created.error() == 403) {
    co_return Refused(error_response(403, "An entity can be created only in your own workspace"));
  }
  if (!created) co_return Refused(error_response(created.error(), "The entity could not be created"));
  CaptureCommitResponse out;
  out.ok = true;
  out.entity_id = std::move(*created);
  co_return out;
}

}  // namespace

CaptureCommitDeps default_capture_commit_deps(const ServerState& state) {
  CaptureCommitDeps deps;
  // The state is captured by copy, but a coroutine lambda's captures live in the function object
  // and not in its frame. The deps must therefore outlive the awaitable, which holds where
  // commit_entity awaits it at once.
  deps.create_entity = [state](
                           ControlState& world, std::string workspace_id,
                           CaptureEntityRequest r) -> boost::asio::awaitable<tl::expected<std::string, int>> {
    CreateEntityRequest request;
    request.name = std::move(r.name);
    request.description = std::move(r.description);
    request.entity_type = std::move(r.entity_type);
    request.default_workspace_root = std::move(r.default_workspace_root);
    auto created = co_await internal_create_entity(state, world, std::move(workspace_id), std::move(request));
    if (!created) co_return tl::unexpected(created.error());
    co_return created->id;
  };
  deps.parse_when = [](std::string_view text, Timestamp now) {
    return reminders::parse_when_in_timezone(text, now, std::nullopt);
  };
  deps.clock = system_clock();
  return deps;
}

// The result is compared with the exact word "reminder", so " Follow-Up " has to arrive there as
// that. Other kinds are not checked against a list: "Note" becomes "note" and goes on to the
// creator.
std::string normalize_commit_task_kind(const std::optional<std::string>& kind) {
  if (!kind) return "task";
  std::string k = ascii_lower(trim_unicode(*kind));
  if (k.empty()) return "task";
  if (k == "followup" || k == "follow-up") return "reminder";
  return k;
}

// Returns a copy of the id, so nothing refers to the groups once the read has ended. Groups
// "design" and "operations" give "operations"; "design" and "sales" give "design", the first in
// stored order.
std::optional<std::string> default_director_id(const ControlState& world) {
  return world.agent_groups.read([](const std::vector<AgentGroup>& groups) -> std::optional<std::string> {
    for (const auto& g : groups) {
      if (g.id == "operations") return g.id;
    }
    if (groups.empty()) return std::nullopt;
    return groups.front().id;
  });
}

awaitable<tl::expected<CaptureCommitResponse, Response>> commit_capture(
    ControlState& world, const WorldServices& services, std::string workspace_id,
    std::optional<std::string> actor, CaptureCommitRequest request, const CaptureCommitDeps& deps) {
  // Normalising comes first because the lookup works on the normalised word; a word it does not
  // know gives no intent and ends in the 400.
  auto intent = capture::capture_intent_from_word(capture::normalize_intent(request.intent));
  if (!intent) {
    co_return Refused(error_response(400,
                                     "intent must be one of create_task, chat, create_entity, create_space, "
                                     "create_entity_and_space or clarify"));
  }
  switch (*intent) {
    // A regular answer with ok false, not a refusal: no creator is called, and the question and
    // candidates go back to the client as they were sent.
    case CaptureIntent::Clarify: {
      CaptureCommitResponse out;
      out.ok = false;
      out.message = "Nothing to commit \u2014 clarify first, then interpret again.";
      out.intent = "clarify";
      out.clarifying_question = std::move(request.clarifying_question);
      out.candidate_entity_ids = std::move(request.candidate_entity_ids);
      co_return out;
    }
    case CaptureIntent::Chat:
      co_return co_await commit_chat(world, services, std::move(workspace_id), std::move(request));
    case CaptureIntent::CreateTask:
      co_return co_await commit_task(world, services, std::move(workspace_id), std::move(actor),
                                     std::move(request), deps);
    // Takes the intents that create an entity, a space or both. Only the draft goes along; the ids
    // and the other request fields play no part there.
    default:
      co_return co_await commit_entity(world, std::move(workspace_id), *intent, std::move(request.draft),
                                       deps);
  }
}

}  // namespace qv::gateway::api
