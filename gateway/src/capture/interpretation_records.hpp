#pragma once
// What travels between the capture box, the interpreter and the model: the interpret request, the
// draft of what could be created, the model's answer as read before any clean-up, and the answer.
// All camelCase on the wire. The three read records also read from an array of their values.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"

namespace qv::gateway::capture {

// What the user wants done with a captured message; every interpretation carries exactly one.
enum class CaptureIntent : uint8_t {
  Chat,
  CreateEntity,
  CreateSpace,
  CreateEntityAndSpace,
  CreateTask,
  Clarify
};

// The intent of a normalised word, or none when the word is not one of the six.
std::optional<CaptureIntent> capture_intent_from_word(std::string_view word);

struct CaptureInterpretRequest {
  std::string text;
  std::optional<std::string> entity_id;          // selected in the client; context only
  std::optional<std::string> workspace_context;  // free text shown to the model
  std::optional<std::string> requested_action;   // "note", "task" or "reminder" steer towards a task

  bool operator==(const CaptureInterpretRequest&) const = default;
};

// Read with absent and null alike; written with every key, null when absent.
struct CaptureDraft {
  std::optional<std::string> entity_name;
  std::optional<std::string> entity_type;
  std::optional<std::string> entity_summary;
  std::optional<std::string> space_name;
  std::optional<std::string> task_title;
  std::optional<std::string> task_body;
  std::optional<std::string> chat_message;

  bool operator==(const CaptureDraft&) const = default;
};

// The model's answer as it reads; every key may be missing.
struct LlmCaptureRaw {
  std::string intent;  // free text, not yet normalised
  double confidence = 0.0;
  std::optional<std::string> entity_match;
  std::vector<std::string> candidate_entity_ids;
  std::optional<std::string> clarifying_question;
  std::optional<CaptureDraft> draft;

  bool operator==(const LlmCaptureRaw&) const = default;
};

// Written compactly with all six keys every time.
struct CaptureInterpretResponse {
  CaptureIntent intent = CaptureIntent::Clarify;
  double confidence = 0.0;  // within 0 to 1
  std::optional<std::string> entity_match;
  std::vector<std::string> candidate_entity_ids;
  std::optional<std::string> clarifying_question;
  CaptureDraft draft;

  bool operator==(const CaptureInterpretResponse&) const = default;
};

}  // namespace qv::gateway::capture

template <>
struct qv::json::EnumWire<qv::gateway::capture::CaptureIntent> {
  static constexpr std::string_view type_name = "CaptureIntent";
  static constexpr std::array<std::string_view, 6> wire = {
      "chat", "create_entity", "create_space", "create_entity_and_space", "create_task", "clarify"};
  static constexpr std::array<std::string_view, 6> names = {
      "Chat", "CreateEntity", "CreateSpace", "CreateEntityAndSpace", "CreateTask", "Clarify"};
};

QV_JSON_CODEC(qv::gateway::capture::CaptureInterpretRequest);
QV_JSON_CODEC(qv::gateway::capture::CaptureDraft);
QV_JSON_CODEC(qv::gateway::capture::LlmCaptureRaw);
QV_JSON_CODEC(qv::gateway::capture::CaptureInterpretResponse);
