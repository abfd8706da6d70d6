/*
 * Holds both directions of the chat-completions format. The RecordFields tables describe the
 * nested answer records, from the response through its choices and messages down to the function
 * of a tool call, and from_json follows them in read_openai_chat_response. openai_request_body
 * writes the other way: write_message emits each turn of the conversation, and openai_tools_array
 * renders the offered tools as finished JSON text that is inserted unchanged.
 */
#include "llm/openai_wire.hpp"

#include "common/json/record.hpp"
#include "common/json/writer.hpp"

template <>
struct qv::json::RecordFields<qv::llm::OpenAiToolCallFunction> {
  using T = qv::llm::OpenAiToolCallFunction;
  static constexpr std::string_view name = "OpenAiToolCallFunction";
  static constexpr auto fields =
      std::make_tuple(required("name", &T::name), required("arguments", &T::arguments));
};

template <>
struct qv::json::RecordFields<qv::llm::OpenAiToolCall> {
  using T = qv::llm::OpenAiToolCall;
  static constexpr std::string_view name = "OpenAiToolCall";
  // All three keys are required, so one tool call without an id makes the whole answer fail to
  // read.
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("type", &T::type), required("function", &T::function));
};

template <>
struct qv::json::RecordFields<qv::llm::OpenAiChatMessage> {
  using T = qv::llm::OpenAiChatMessage;
  static constexpr std::string_view name = "OpenAiChatMessage";
  // A turn that only calls tools may come without text, so "content" is optional; a missing
  // "tool_calls" leaves the list at its default, and the provider can loop over it without a test.
  static constexpr auto fields =
      std::make_tuple(optional("content", &T::content), defaulted("tool_calls", &T::tool_calls));
};

template <>
struct qv::json::RecordFields<qv::llm::OpenAiChoice> {
  using T = qv::llm::OpenAiChoice;
  static constexpr std::string_view name = "OpenAiChoice";
  static constexpr auto fields = std::make_tuple(required("message", &T::message));
};

template <>
struct qv::json::RecordFields<qv::llm::OpenAiUsage> {
  using T = qv::llm::OpenAiUsage;
  static constexpr std::string_view name = "OpenAiUsage";
  // A usage record with only one of the counts still reads; the other keeps its default.
  static constexpr auto fields = std::make_tuple(defaulted("prompt_tokens", &T::prompt_tokens),
                                                 defaulted("completion_tokens", &T::completion_tokens));
};

template <>
struct qv::json::RecordFields<qv::llm::OpenAiChatResponse> {
  using T = qv::llm::OpenAiChatResponse;
  static constexpr std::string_view name = "OpenAiChatResponse";
  // "choices" must be present but may be empty, which the provider checks for itself. "usage" may
  // be missing altogether.
  static constexpr auto fields = std::make_tuple(
      required("model", &T::model), required("choices", &T::choices), optional("usage", &T::usage));
};

namespace qv::llm {

namespace {

// The switch has no default label, so compilers can warn when a new role is added without a name
// here.
std::string_view role_text(ChatRole role) {
  switch (role) {
    case ChatRole::System:
      return "system";
    case ChatRole::User:
      return "user";
    case ChatRole::Assistant:
      return "assistant";
    case ChatRole::Tool:
      return "tool";
  }
  // Reached only by a value outside the enumeration; it gives the function a result on that path
  // too.
  return "user";
}

void write_message(json::JsonWriter& w, const ChatMessage& m) {
  w.begin_object();
  w.key("role");
  w.string(role_text(m.role));
  // An assistant turn that only calls tools carries no text at all, as the services expect.
  bool only_calls = m.role == ChatRole::Assistant && m.content.empty() && m.tool_calls.has_value();
  // The key is left out only in that one case; an empty user message is still written with
  // "content" as an empty string.
  if (!only_calls) {
    w.key("content");
    w.string(m.content);
  }
  if (m.tool_calls) {
    w.key("tool_calls");
    w.begin_array();
    for (const auto& call : *m.tool_calls) {
      w.begin_object();
      w.key("id");
      w.string(call.id);
      w.key("type");
      w.string("function");
      w.key("function");
      w.begin_object();
      w.key("name");
      w.string(call.name);
      w.key("arguments");
      // Arguments travel as a string that contains JSON, not as a nested object: {"a":1} is
      // written as "{\"a\":1}". This is the reverse of arguments_value in the provider.
      w.string(json::to_text(call.arguments));
      w.end_object();
      w.end_object();
    }
    w.end_array();
  }
  // Links a tool's result to the id of the call that asked for it.
  if (m.tool_call_id) {
    w.key("tool_call_id");
    w.string(*m.tool_call_id);
  }
  w.end_object();
}

// The "tools" array, the same for every request that offers the same list.
std::string openai_tools_array(const std::vector<ToolDefinition>& tools) {
  std::string out;
  json::JsonWriter w(out);
  w.begin_array();
  for (const auto& tool : tools) {
    w.begin_object();
    w.key("type");
    w.string("function");
    w.key("function");
    w.begin_object();
    w.key("name");
    w.string(tool.name);
    w.key("description");
    w.string(tool.description);
    w.key("parameters");
    // Unlike call arguments, the parameter schema is embedded as a JSON value and not as a string.
    w.value(tool.parameters);
    w.end_object();
    w.end_object();
  }
  w.end_array();
  return out;
}

}  // namespace

std::string openai_request_body(const CompletionRequest& req, bool stream) {
  std::string out;
  json::JsonWriter w(out);
  w.begin_object();
  w.key("model");
  w.string(req.model);
  w.key("messages");
  w.begin_array();
  for (const auto& m : req.messages) write_message(w, m);
  w.end_array();
  if (req.tools) {
    w.key("tools");
    // The rendered text is already JSON, so it goes in raw; w.string would quote and escape it.
    // The renderer is a plain function that sees nothing but the list, so its output cannot depend
    // on the rest of the request.
    w.raw(req.tools->rendered(&openai_tools_array));
  }
  if (req.max_tokens) {
    w.key("max_tokens");
    w.unsigned_integer(*req.max_tokens);
  }
  if (req.temperature) {
    w.key("temperature");
    w.number_f32(*req.temperature);
  }
  w.key("stream");
  w.boolean(stream);
  w.end_object();
  return out;
}

// Meant for the body of a successful answer; the provider tests the status first.
Result<OpenAiChatResponse> read_openai_chat_response(std::string_view body) {
  return json::from_json<OpenAiChatResponse>(body);
}

}  // namespace qv::llm
