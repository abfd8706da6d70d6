#pragma once
// The chat-completions wire records of OpenAI-compatible services: the request body the adapter
// writes and the non-streamed answer it reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "llm/provider.hpp"

namespace qv::llm {

// Compact JSON, keys in the order the services document: "model", "messages", "tools" (only when
// the request has a tool list), "max_tokens" and "temperature" (only when set; the temperature in
// its shortest 32-bit form), "stream".
std::string openai_request_body(const CompletionRequest& req, bool stream);

struct OpenAiToolCallFunction {
  std::string name;
  std::string arguments;  // JSON text, as the service sends it
};

struct OpenAiToolCall {
  std::string id;
  std::string type;
  OpenAiToolCallFunction function;
};

struct OpenAiChatMessage {
  std::optional<std::string> content;
  std::vector<OpenAiToolCall> tool_calls;  // missing: none; null: unreadable
};

struct OpenAiChoice {
  OpenAiChatMessage message;
};

struct OpenAiUsage {
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
};

struct OpenAiChatResponse {
  std::string model;
  std::vector<OpenAiChoice> choices;
  std::optional<OpenAiUsage> usage;
};

// Reads a 2xx answer's body; unknown keys are skipped.
Result<OpenAiChatResponse> read_openai_chat_response(std::string_view body);

}  // namespace qv::llm
