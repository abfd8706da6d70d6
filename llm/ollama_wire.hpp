#pragma once
// The native chat wire records of a local Ollama server: the request body and the whole answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "llm/provider.hpp"

namespace qv::llm {

// The context size asked of the server: a byte-length estimate of the conversation (a third of its
// bytes) plus room for the answer (`max_tokens` + 512, or 1536), held between 4096 and 32768.
uint32_t ollama_context_size(const CompletionRequest& req);

// Compact JSON: "model", "messages" (role and content only; a tool result goes as a user message),
// "stream", "think" (false), "options" ("temperature" and "num_predict" when set, "num_ctx").
std::string ollama_request_body(const CompletionRequest& req, bool stream);

struct OllamaMessageResponse {
  std::string content;
};

struct OllamaChatResponse {
  std::string model;
  std::optional<OllamaMessageResponse> message;
  std::optional<uint64_t> prompt_eval_count;
  std::optional<uint64_t> eval_count;
};

// Reads a 2xx answer's body; unknown keys are skipped.
Result<OllamaChatResponse> read_ollama_chat_response(std::string_view body);

}  // namespace qv::llm
