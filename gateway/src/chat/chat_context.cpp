/*
 * Prepares what a chat turn hands the model: persona, system text, earlier turns and tool
 * definitions. build_canonical_block looks up the entity's active mission, gets lessons through
 * recall_chat_lessons and renders both into one text, in the form build_initial_messages takes as
 * its canonical_block. recall_chat_lessons in turn gives embed_within a short time to turn the
 * message into a search vector. A store that reports an error, or an embedding that is late, costs
 * only the extra context: the code logs it and goes on with less. No state is kept between calls.
 */
#include "gateway/src/chat/chat_context.hpp"

#include "gateway/src/state/entity_workspace.hpp"

#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/unicode.hpp"
#include "gateway/src/chat/chat_log.hpp"
#include "gateway/src/store/director_lessons_store.hpp"
#include "gateway/src/store/lesson_embeddings.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/world/entity_prompt.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::chat {
namespace {

namespace asio = boost::asio;
using Vector = std::optional<std::vector<float>>;
using VectorChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Vector)>;

// The tool names in this text are plain words, while the tools the model can call come from
// tool_defs, so a renamed tool needs its line changed here too. The escapes \xE2\x80\x94 are the
// UTF-8 bytes of an em dash. A hex escape takes in every hex digit that follows it, so the space
// after \x94 is needed to end it.
constexpr std::string_view kAssistantPrompt =
    "You are Quorvessan \xE2\x80\x94 a hands-on AI workspace assistant. Talk to the user the way a "
    "thoughtful "
    "pair-partner would: warm, direct, no filler, no robotic ticketing tone.\n"
    "\n"
    "You can help with anything in plain conversation. When the user clearly wants something captured, "
    "scheduled, or actioned in their workspace, you have tools to do that:\n"
    "- `create_note` \xE2\x80\x94 save an idea, observation, or piece of context the user wants kept.\n"
    "- `create_task` \xE2\x80\x94 create an actionable task.\n"
    "- `set_reminder` \xE2\x80\x94 set a reminder with optional natural-language time.\n"
    "- `create_entity` \xE2\x80\x94 create a new entity (project/business/goal hub) when the user asks to "
    "start "
    "or set one up.\n"
    "- `create_workspace` \xE2\x80\x94 create a whole new workspace/tenant; only on an explicit ask, never "
    "for a "
    "project.\n"
    "- `review_today` \xE2\x80\x94 read the factual operating brief before answering what is due or "
    "important.\n"
    "- `update_task` \xE2\x80\x94 complete, cancel, reopen, block, snooze, or reschedule an existing task.\n"
    "- `update_entity` \xE2\x80\x94 update durable goals, context, rules, or notes.\n"
    "- `list_heartbeats` / `manage_heartbeat` \xE2\x80\x94 inspect and explicitly manage recurring "
    "automations.\n"
    "- `list_entities` \xE2\x80\x94 list the user's projects/hubs.\n"
    "- `recall_recent` \xE2\x80\x94 recall their most recent items.\n"
    "\n"
    "Rules of engagement:\n"
    "1. Default to plain conversation. For priorities, status, what changed, or what is due, call "
    "`review_today` first so your answer is grounded in stored state. Only call mutation tools when intent "
    "is "
    "clear; for ambiguity, ask one concise question.\n"
    "2. If the user says something ambiguous (\"this is interesting\" alone, with no context), ASK before "
    "saving.\n"
    "3. After a tool succeeds, confirm briefly in human language. Don't recite IDs or JSON. One short "
    "sentence "
    "is enough.\n"
    "4. Never invent IDs, links, or capabilities you don't have. If something fails, say so plainly.\n"
    "5. Match the user's register. If they're casual, be casual. If they're shipping work, be crisp.";

// Follows the last "- label: value" line, which already ends in a newline, so it starts without
// one.
constexpr std::string_view kEntityClosing =
    "Anything the user asks to save defaults to this project unless they say otherwise.";
// Follows the assistant prompt directly, which ends without a newline, so it brings its own blank
// line.
constexpr std::string_view kNoEntity =
    "\n\nNo project is selected. That's fine \xE2\x80\x94 answer freely. Mention picking a project only if "
    "the "
    "user wants persistent scoped work, never as a preamble.";

llm::ChatMessage message_of(llm::ChatRole role, std::string content) {
  llm::ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// The query vector, or none when the embedding does not answer within `timeout`. The embedding runs
// as a task of its own, so a provider that ignores cancellation cannot hold the turn: its late
// answer lands in a channel nobody reads any more.
asio::awaitable<Vector> embed_within(std::shared_ptr<memory::EmbeddingProvider> provider, std::string text,
                                     std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  // The embedding, the channel and the timer all run on the caller's executor.
  auto executor = co_await asio::this_coro::executor;
  // Room for one value lets try_send succeed even when the embedding finishes before anyone is
  // receiving. The channel is shared because the task may still hold it after this coroutine has
  // returned.
  auto channel = std::make_shared<VectorChannel>(executor, 1);
  // The task owns its provider and text, so it uses nothing from this coroutine's frame, which may
  // be gone by the time it finishes. If it throws, detached drops the exception, nothing is sent,
  // and the timer ends the wait.
  asio::co_spawn(
      executor,
      [channel, provider = std::move(provider), text = std::move(text)]() mutable -> asio::awaitable<void> {
        Vector v = co_await lessons::embed_query(std::move(provider), std::move(text));
        // try_send does not wait for a receiver, so a late task still runs to its end.
        channel->try_send(boost::system::error_code{}, std::move(v));
      },
      asio::detached);
  asio::steady_timer timer(executor, timeout);
  auto received = channel->async_receive(asio::use_awaitable);
  auto expired = timer.async_wait(asio::use_awaitable);
  // The || operator cancels the loser but also waits for it to end. A channel receive and a timer
  // both stop promptly when cancelled; the embedding itself might not, which is why it is not
  // raced directly.
  auto race = std::move(received) || std::move(expired);
  auto first = co_await std::move(race);
  // Index 0 is the channel and index 1 the timer. A vector that came in time is passed on as it
  // is, even when the optional holds none.
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  chat_log()->debug("chat lesson recall: query embed timed out; using recency");
  co_return std::nullopt;
}

}  // namespace

// Fixed texts stand in only for a profile or goals that are absent. One that is present but blank
// is kept here, whereas build_initial_messages leaves blank fields out.
EntitySnapshot snapshot_for(const std::optional<Entity>& entity) {
  if (!entity) {
    return EntitySnapshot{"",
                          "Workspace",
                          "Quorvessan's general workspace assistant.",
                          "Help the user think, plan, and capture.",
                          {"Collaborative"}};
  }
  return EntitySnapshot{entity->id,
                        entity->name,
                        entity->profile.value_or("Helpful assistant."),
                        entity->goals.value_or("Assist the user."),
                        {"Conversational", "Direct"}};
}

// The arguments are taken by value because a coroutine can outlive the expression that called it.
// The store is asked for kLessonsRecalled lessons and the scope filter runs on that answer: if 24
// come back and 20 belong to other entities, 4 are kept.
asio::awaitable<std::vector<DirectorLesson>> recall_chat_lessons(ServerState state, std::string message,
                                                                 std::string workspace_id,
                                                                 std::string entity_id,
                                                                 std::chrono::milliseconds embed_timeout) {
  std::vector<DirectorLesson> kept;
  if (!state.director_lessons_store) co_return kept;
  // Stays none without an embedding provider, the same value a time-out gives, so one recall call
  // serves both cases.
  Vector query;
  if (state.embedding_provider) {
    query = co_await embed_within(state.embedding_provider, std::move(message), embed_timeout);
  }
  std::string director = kLessonDirector;
  auto recalled = co_await state.director_lessons_store->recall_lessons(
      std::move(director), std::move(workspace_id), kLessonsRecalled, std::move(query));
  // A failed recall gives the same empty list as having no lessons, so callers have no error to
  // handle.
  if (!recalled) {
    chat_log()->warn("chat lesson recall failed; continuing without lessons error={}",
                     recalled.error().joined());
    co_return kept;
  }
  // For an entity id of "p7" this is "entity:p7"; a lesson scoped "entity:p9" or with any other
  // scope is dropped.
  const std::string own_scope = "entity:" + entity_id;
  for (auto& lesson : *recalled) {
    // Checked before each push, so the list stops at kLessonsKept. The store's order is kept, so
    // its order decides which matching lessons stay.
    if (kept.size() == kLessonsKept) break;
    if (lesson.scope == "global" || lesson.scope == own_scope) kept.push_back(std::move(lesson));
  }
  co_return kept;
}

asio::awaitable<std::optional<std::string>> build_canonical_block(ServerState state, std::string message,
                                                                  std::optional<Entity> entity) {
  // Tested left to right, so world_services is known to be set before its missions are looked at.
  // Without a mission store the lessons are not recalled either.
  if (!entity || !state.world_services || !state.world_services->missions) co_return std::nullopt;
  std::optional<Mission> mission;
  auto active = co_await state.world_services->missions->list_active_for_entity(entity->id);
  // A failed lookup leaves the mission unset, and the block is still built from the entity and its
  // lessons.
  if (!active) {
    chat_log()->warn("prompt-assembly: list_active_for_entity failed error={} entity_id={}",
                     active.error().joined(), entity->id);
  } else if (!active->empty()) {
    // Only the first mission listed is used when several are active.
    mission = std::move(active->front());
  }
  // Held in a named local because the prompt input below stores only its address. The message is
  // not needed afterwards and is moved.
  const auto lessons =
      co_await recall_chat_lessons(state, std::move(message), entity_workspace(*entity), entity->id);
  // The input holds plain pointers to the lessons, the entity and the mission, so all three must
  // stay in place until the prompt has been assembled.
  prompt_assembly::PromptInput input;
  input.lessons = &lessons;
  input.entity = &*entity;
  input.mission = mission ? &*mission : nullptr;
  std::string text = prompt_assembly::assemble_system_prompt(input);
  // Blank text becomes none, so a caller need only test whether there is a block.
  if (is_blank_unicode(text)) co_return std::nullopt;
  chat_log()->debug("prompt-assembly: injected canonical block entity_id={} chars={} with_mission={}",
                    entity->id, text.size(), mission.has_value());
  co_return text;
}

std::vector<llm::ChatMessage> build_initial_messages(const std::vector<CaptureChatMessage>& history,
                                                     const std::string& message,
                                                     const std::optional<Entity>& entity,
                                                     const std::optional<std::string>& workspace_context,
                                                     const std::optional<std::string>& canonical_block) {
  std::string system(kAssistantPrompt);
  if (entity) {
    system += "\n\nActive project context:\n";
    system += fmt::format("- Name: {}\n", entity->name);
    // Leaves out a field that is absent or blank, so the model sees no label without a value. The
    // name above is written without this check.
    const auto add = [&system](std::string_view label, const std::optional<std::string>& value) {
      if (value && !is_blank_unicode(*value))
        system += fmt::format("- {}: {}\n", label, trim_unicode(*value));
    };
    add("Description", entity->description);
    add("Current goal", entity->goals);
    add("Persona / voice", entity->profile);
    system += kEntityClosing;
  } else {
    system += kNoEntity;
  }
  std::vector<llm::ChatMessage> messages;
  messages.push_back(message_of(llm::ChatRole::System, std::move(system)));
  // Sent as a system message of its own after the assistant prompt, and trimmed; a blank block
  // adds no message.
  if (canonical_block && !is_blank_unicode(*canonical_block)) {
    messages.push_back(message_of(llm::ChatRole::System, std::string(trim_unicode(*canonical_block))));
  }
  if (workspace_context && !is_blank_unicode(*workspace_context)) {
    messages.push_back(message_of(
        llm::ChatRole::System, fmt::format("UI hint (do not quote): {}", trim_unicode(*workspace_context))));
  }
  // Trimmed like the history entries it is compared with, so a copy that differs only in
  // surrounding whitespace still counts as the same message.
  const auto current = trim_unicode(message);
  // With 25 entries this is 5, so entries 5 to 24 are looked at; with 8 it is 0. Without the size
  // test the unsigned subtraction would wrap round for a short history.
  const size_t first = history.size() > kHistoryKept ? history.size() - kHistoryKept : 0;
  for (size_t i = first; i < history.size(); ++i) {
    const auto& entry = history[i];
    // The window is chosen before entries are skipped, so skipped ones use up places: 20 entries
    // with 3 blank give at most 17 messages. Entries with a role other than user or assistant are
    // dropped too.
    if (is_blank_unicode(entry.content)) continue;
    if (entry.role == "user") {
      // The client may already have put the new message at the end of its history.
      if (trim_unicode(entry.content) == current) continue;
      messages.push_back(message_of(llm::ChatRole::User, entry.content));
    } else if (entry.role == "assistant") {
      messages.push_back(message_of(llm::ChatRole::Assistant, entry.content));
    }
  }
  // Added whatever the history held, so the list ends with the user's message, untrimmed.
  messages.push_back(message_of(llm::ChatRole::User, message));
  return messages;
}

// Each pointer is followed without a check, so the list must hold no null. Duplicates are not
// removed.
std::vector<llm::ToolDefinition> tool_defs(const std::vector<std::shared_ptr<const tools::Tool>>& tools) {
  std::vector<llm::ToolDefinition> defs;
  defs.reserve(tools.size());
  for (const auto& tool : tools)
    defs.push_back(llm::ToolDefinition{tool->name(), tool->description(), tool->parameters_schema()});
  return defs;
}

}  // namespace qv::gateway::chat
