/*
 * Writes the request JSON key by key and reads the answer through the RecordFields tables, which
 * tell from_json which keys a record must have and which it may lack. ollama_request_body also
 * asks ollama_context_size for the context size to send.
 */
#include "llm/ollama_wire.hpp"

#include <algorithm>

#include "common/json/record.hpp"
#include "common/json/writer.hpp"

template <>
struct qv::json::RecordFields<qv::llm::OllamaMessageResponse> {
  using T = qv::llm::OllamaMessageResponse;
  static constexpr std::string_view name = "OllamaMessageResponse";
  static constexpr auto fields = std::make_tuple(required("content", &T::content));
};

template <>
struct qv::json::RecordFields<qv::llm::OllamaChatResponse> {
  using T = qv::llm::OllamaChatResponse;
  static constexpr std::string_view name = "OllamaChatResponse";
  // Only the model name must be present; an answer lacking the message or the counts still reads,
  // and the provider fills in for them.
  static constexpr auto fields = std::make_tuple(
      required("model", &T::model), optional("message", &T::message),
      optional("prompt_eval_count", &T::prompt_eval_count), optional("eval_count", &T::eval_count));
};

namespace qv::llm {

uint32_t ollama_context_size(const CompletionRequest& req) {
  uint64_t bytes = 0;
  for (const auto& m : req.messages) bytes += m.content.size();
  // Summed in 64 bits and narrowed only after the clamp, so the cast loses nothing. With no
  // max_tokens, 9000 bytes give 3000 + 1536 = 4536, while 300 bytes give 100 + 1536 = 1636, which
  // is raised to 4096.
  uint64_t size = bytes / 3 + (req.max_tokens ? uint64_t{*req.max_tokens} + 512 : 1536);
  return static_cast<uint32_t>(std::clamp<uint64_t>(size, 4096, 32768));
}

std::string ollama_request_body(const CompletionRequest& req, bool stream) {
  std::string out;
  json::JsonWriter w(out);
  w.begin_object();
  w.key("model");
  w.string(req.model);
  w.key("messages");
  w.begin_array();
  for (const auto& m : req.messages) {
    w.begin_object();
    w.key("role");
    w.string(m.role == ChatRole::System ? "system" : m.role == ChatRole::Assistant ? "assistant" : "user");
    w.key("content");
    w.string(m.content);
    w.end_object();
  }
  w.end_array();
  w.key("stream");
  w.boolean(stream);
  w.key("think");
  w.boolean(false);
  w.key("options");
  w.begin_object();
  // Unset options are left out altogether, not written as null.
  if (req.temperature) {
    w.key("temperature");
    w.number_f32(*req.temperature);
  }
  if (req.max_tokens) {
    w.key("num_predict");
    w.unsigned_integer(*req.max_tokens);
  }
  w.key("num_ctx");
  w.unsigned_integer(ollama_context_size(req));
  w.end_object();
  w.end_object();
  return out;
}

Result<OllamaChatResponse> read_ollama_chat_response(std::string_view body) {
  return json::from_json<OllamaChatResponse>(body);
}

}  // namespace qv::llm
