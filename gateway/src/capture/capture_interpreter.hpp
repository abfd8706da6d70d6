#pragma once
// Turns one captured message into an intent and a draft by one call of the operations model: a fixed
// system prompt, a user prompt with the message, the caller's context and the catalogue of the
// workspace's entities, and a tolerant reading of the answer. Whatever the model says, the answer is
// one of the six intents; an unreadable answer falls back to a plain task or a clarifying question.
// Interpreting changes nothing in the world.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/code_fence.hpp"
#include "gateway/src/capture/interpretation_records.hpp"
#include "gateway/src/missions/mission_planning.hpp"
#include "gateway/src/state/entity.hpp"

namespace qv::gateway {
class ControlState;
namespace config {
struct AppConfig;
}  // namespace config
}  // namespace qv::gateway

namespace qv::gateway::capture {

using qv::strip_code_fences;

// One entity as the model sees it.
struct CatalogEntry {
  std::string id;
  std::string name;

  bool operator==(const CatalogEntry&) const = default;
};

// The catalogue is cut here so that a workspace with thousands of entities cannot blow the prompt.
inline constexpr std::size_t kCatalogLimit = 200;
// The model's text in the fallback warning is cut here (on a character boundary).
inline constexpr std::size_t kLoggedOutputLimit = 2048;

// The question asked when the model's answer could not be read and no task was requested.
inline constexpr std::string_view kUnreadableQuestion =
    "I could not parse the interpreter output. Please rephrase or try again.";

std::string capture_system_prompt();

// Blocks joined by an empty line: the message, the catalogue as pretty JSON, then the requested
// action, the selected entity and the workspace context each only when it has content, and
// "Return JSON only.".
std::string capture_user_prompt(std::string_view message, const std::optional<std::string>& requested_action,
                                const std::optional<std::string>& selected_entity_id,
                                const std::optional<std::string>& workspace_context,
                                const std::vector<CatalogEntry>& catalog);

// Trimmed, ASCII lower-cased, spaces as "_", then synonyms mapped onto the six intent words
// ("message" gives "chat", "create-task" gives "create_task" …); other words come back normalised.
std::string normalize_intent(std::string_view word);

// The model's answer read as one object (a code fence unwrapped first), else the first balanced
// {...} in it (braces inside JSON strings do not count); none when neither reads.
std::optional<LlmCaptureRaw> parse_capture_response(std::string_view answer);

// Intent "create_task", confidence 0.35, the message's first line (trimmed, at most 140 characters;
// absent when blank) as title and the whole message as body. `message` is already trimmed.
CaptureInterpretResponse fallback_task_response(std::string_view message);

// Intent "clarify", confidence 0, the question, nothing else.
CaptureInterpretResponse clarify_response(std::string question);

// The workspace an entity belongs to: its owner trimmed, "default" when blank or missing.
std::string entity_workspace_id(const Entity& entity);

// The entities the caller may see (not deleted, in the workspace, not another user's) that are not
// personal spaces, in collection order, at most kCatalogLimit of them.
std::vector<CatalogEntry> capture_catalog(const std::vector<Entity>& entities, std::string_view workspace_id,
                                          const std::optional<std::string>& actor);

// The answer built from a readable model answer: the intent normalised ("clarify" when not one of the
// six; "chat" becomes "create_task" when a note, task or reminder was requested), the confidence
// limited to 0..1, blank match and question as null, the rest unchanged.
CaptureInterpretResponse response_from_model(LlmCaptureRaw raw,
                                             const std::optional<std::string>& requested_action);

// The whole interpretation for the caller `actor` of `workspace_id`. 400 for a blank message, 502 when the
// model call fails, 503 without a world, a configuration or an operations model. No world lock is held across
// the model call.
boost::asio::awaitable<tl::expected<CaptureInterpretResponse, int>> interpret_capture(
    const ControlState* world, const config::AppConfig* config, const PlannerModel& model,
    std::string workspace_id, std::optional<std::string> actor, CaptureInterpretRequest request);

}  // namespace qv::gateway::capture
