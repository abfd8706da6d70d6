#pragma once
// The records of one chat turn on the wire: the request the client posts and the response it gets
// back (as the body of the plain endpoint, or as the payload of the stream's last line). Requests are
// read leniently (unknown keys skipped, null optionals absent); responses are only written.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"
#include "gateway/src/chat/chat_tools.hpp"

namespace qv::gateway::chat {

struct CaptureChatMessage {
  std::string role;
  std::string content;

  bool operator==(const CaptureChatMessage&) const = default;
};

struct CaptureChatRequest {
  std::string message;
  std::optional<std::string> entity_id;
  std::optional<std::string> scope;
  std::optional<int32_t> timezone_offset_minutes;
  std::optional<std::string> workspace_context;
  std::vector<CaptureChatMessage> history;  // absent: empty; null is refused
  std::optional<std::string> session_id;
  // Files uploaded for the message; what the model may read of each goes with it.
  std::vector<std::string> attachment_ids;  // absent: empty

  bool operator==(const CaptureChatRequest&) const = default;
};

struct ChatAnalysis {
  std::string intent;
  float confidence = 0.0f;
  std::optional<std::string> entity_context;  // written as null when absent
  std::vector<std::string> key_points;
  std::optional<std::string> readiness_note;  // written as null when absent

  bool operator==(const ChatAnalysis&) const = default;
};

struct ChatRouting {
  std::string outcome;  // "auto_filed" or "suggest"
  std::optional<std::string> entity_id;
  std::optional<std::string> entity_name;
  std::optional<std::string> undo_token;
  std::optional<std::string> reason;

  bool operator==(const ChatRouting&) const = default;
};

struct CaptureChatResponse {
  std::string message;
  ChatAnalysis analysis;
  std::vector<ChatAction> actions;
  std::vector<std::string> suggestions;
  bool needs_followup = false;
  std::optional<std::string> session_id;
  std::optional<ChatRouting> routing;

  bool operator==(const CaptureChatResponse&) const = default;
};

}  // namespace qv::gateway::chat

QV_JSON_CODEC(qv::gateway::chat::CaptureChatMessage);
QV_JSON_CODEC(qv::gateway::chat::CaptureChatRequest);
QV_JSON_CODEC(qv::gateway::chat::ChatAnalysis);
QV_JSON_CODEC(qv::gateway::chat::ChatAction);
QV_JSON_CODEC(qv::gateway::chat::ChatRouting);
QV_JSON_CODEC(qv::gateway::chat::CaptureChatResponse);
