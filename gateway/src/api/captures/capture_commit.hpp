#pragma once
// Committing a reviewed interpretation: one entity, one task (notes and reminders are tasks of their
// kind), one command task for a director, or nothing for "clarify". Every record is made by a shared
// creator, which checks the workspace and does the bookkeeping; nothing is written here and no lock
// is held across a creator call.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/json/record.hpp"
#include "common/time.hpp"
#include "gateway/src/api/tasks/commands_api.hpp"
#include "gateway/src/capture/interpretation_records.hpp"

namespace qv::gateway {
class ControlState;
struct WorldServices;
}  // namespace qv::gateway

namespace qv::gateway::api {

struct CaptureCommitRequest {
  std::string intent;  // normalised before use
  capture::CaptureDraft draft;
  std::optional<std::string> entity_id;
  std::optional<std::string> director_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> mission_id;
  std::optional<std::string> mode;
  std::optional<std::string> capture_intent;
  std::optional<std::string> clarifying_question;
  std::vector<std::string> candidate_entity_ids;
  std::optional<std::string> task_kind;
};

// Only the keys that have values are written; `candidateEntityIds` only when not empty.
struct CaptureCommitResponse {
  bool ok = false;
  std::optional<std::string> entity_id;
  std::optional<std::string> task_id;
  std::optional<CommandResponse> command;
  std::optional<std::string> message;
  std::optional<std::string> intent;
  std::optional<std::string> clarifying_question;
  std::vector<std::string> candidate_entity_ids;
};

// The entity a capture asks for; the entity creator names its folder after `default_workspace_root`
// when given. Texts are passed untrimmed.
struct CaptureEntityRequest {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> entity_type;
  std::optional<std::string> default_workspace_root;
};

// What the commit needs beyond the world.
struct CaptureCommitDeps {
  // Creates one entity in the caller's workspace; its id, or the creator's status. Empty: entity
  // intents answer 501.
  std::function<boost::asio::awaitable<tl::expected<std::string, int>>(
      ControlState&, std::string workspace_id, CaptureEntityRequest)>
      create_entity;
  // Reads a reminder's time from free text; none when the text names none.
  std::function<std::optional<Timestamp>(std::string_view text, Timestamp now)> parse_when;
  // The time a reminder's phrase is read against; the system clock when empty.
  std::shared_ptr<Clock> clock;
};

// The production dependencies: the shared entity creator bound to `state`, the reminder phrase
// reader and the system clock.
CaptureCommitDeps default_capture_commit_deps(const ServerState& state);

// Trimmed and ASCII lower-cased: "task" when empty or absent, "reminder" for "followup" and
// "follow-up", anything else as it is then.
std::string normalize_commit_task_kind(const std::optional<std::string>& kind);

// The group "operations" when the world has it, else the first group; none without groups.
std::optional<std::string> default_director_id(const ControlState& world);

// The message a reminder committed without a time is answered with.
inline constexpr std::string_view kReminderWithoutTime =
    "Reminder saved without a time: it will not fire on its own until it is given one.";

// Applies the request for the caller. 400 for an intent other than the six or a draft that lacks
// what its intent needs; the creators' statuses unchanged. A refusal is the answer to send, with its
// reason. A reminder gets its time from the draft's title, else its body; without one it is saved
// anyway and the answer's `message` says so.
boost::asio::awaitable<tl::expected<CaptureCommitResponse, Response>> commit_capture(
    ControlState& world, const WorldServices& services, std::string workspace_id,
    std::optional<std::string> actor, CaptureCommitRequest request, const CaptureCommitDeps& deps);

}  // namespace qv::gateway::api

QV_JSON_CODEC(qv::gateway::api::CaptureCommitRequest);
QV_JSON_CODEC(qv::gateway::api::CaptureCommitResponse);
