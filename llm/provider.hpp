#pragma once
// The one interface every model backend is reached through, and the conversation types that cross
// it. Providers are shared by many tasks at once: implementations must be safe to call from any
// thread, and each call is independent (no conversation state lives in a provider).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/conversation.hpp"
#include "common/json/value.hpp"
#include "common/result.hpp"

namespace qv::llm {

// The numbers are part of the contract: adapters and logs use them.
enum class ChatRole : uint8_t { System = 0, User = 1, Assistant = 2, Tool = 3 };

struct ChatMessage {
  ChatRole role = ChatRole::User;
  std::string content;  // may be empty (an assistant turn that only calls tools)
  // On an assistant message that requested tools, in the order the model gave them.
  std::optional<std::vector<ToolCall>> tool_calls;
  // On a tool message: the id of the call whose result `content` carries.
  std::optional<std::string> tool_call_id;

  bool operator==(const ChatMessage&) const = default;
};

// One tool as offered to a model.
struct ToolDefinition {
  std::string name;  // the model must echo it in a call
  std::string description;
  Json parameters;  // a JSON Schema of the arguments object

  bool operator==(const ToolDefinition&) const = default;
};

// The tools a request offers: a list that every copy shares and none changes, so a caller offering
// the same tools to many requests (a chat, whose tools change only when its tool list does) makes
// it once and passes it on for the cost of a pointer. What an adapter writes of the list for its
// service is written on the first request and kept with the list for the later ones.
class ToolList {
 public:
  ToolList();
  // A plain list converts, so `request.tools = std::vector<ToolDefinition>{...}` reads as before.
  ToolList(std::vector<ToolDefinition> definitions);

  const std::vector<ToolDefinition>& definitions() const;
  operator const std::vector<ToolDefinition>&() const { return definitions(); }
  size_t size() const { return definitions().size(); }
  bool empty() const { return definitions().empty(); }
  const ToolDefinition& at(size_t i) const { return definitions().at(i); }
  const ToolDefinition& operator[](size_t i) const { return definitions()[i]; }
  std::vector<ToolDefinition>::const_iterator begin() const { return definitions().begin(); }
  std::vector<ToolDefinition>::const_iterator end() const { return definitions().end(); }

  // What `render` makes of the definitions: made on the first call with this `render` and kept for
  // the list's lifetime, whichever copy asks, from any thread. `render` must depend on the
  // definitions alone.
  using Renderer = std::string (*)(const std::vector<ToolDefinition>&);
  const std::string& rendered(Renderer render) const;

  friend bool operator==(const ToolList& a, const ToolList& b) { return a.definitions() == b.definitions(); }
  friend bool operator==(const ToolList& a, const std::vector<ToolDefinition>& b) {
    return a.definitions() == b;
  }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

struct CompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;   // in order, system messages included
  std::optional<ToolList> tools;       // absent: no tools offered
  std::optional<uint32_t> max_tokens;  // absent: the adapter's default
  std::optional<float> temperature;    // absent: the backend's default
  bool stream = false;
};

struct CompletionResponse {
  std::optional<std::string> content;  // absent when the backend produced no text
  std::vector<ToolCall> tool_calls;    // in order; empty when none
  std::string model;                   // the model that answered, as the adapter reports it
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t latency_ms = 0;  // from just before sending until the whole answer was read
};

// One event of a streamed answer. For one call id: a start, any number of deltas (raw JSON text of
// the arguments, to be appended in order), an end. The end of the stream ends the answer even
// without `Done`.
struct StreamEvent {
  struct TextDelta {
    std::string text;
  };
  struct ToolCallStart {
    std::string id;
    std::string name;
  };
  struct ToolCallDelta {
    std::string id;
    std::string fragment;
  };
  struct ToolCallEnd {
    std::string id;
  };
  struct Done {};
  // A failure after the stream started; the message is for people.
  struct Error {
    std::string message;
  };

  std::variant<TextDelta, ToolCallStart, ToolCallDelta, ToolCallEnd, Done, Error> value;
};

// The consumer's end of a streamed answer. Dropping it cancels the producer at its next send.
class EventStream {
 public:
  virtual ~EventStream();
  // The next event, or none once the stream has ended.
  virtual boost::asio::awaitable<std::optional<StreamEvent>> next() = 0;
};

class LlmProvider {
 public:
  virtual ~LlmProvider();

  // The whole answer, or an error carrying the adapter's context over the cause.
  virtual boost::asio::awaitable<Result<CompletionResponse>> complete(CompletionRequest req) = 0;

  // A stream of the answer. An error means nothing was started; later failures arrive as
  // `StreamEvent::Error`. The default refuses with "streaming not implemented for this provider".
  virtual boost::asio::awaitable<Result<std::unique_ptr<EventStream>>> stream_complete(CompletionRequest req);

  // A fixed name of the backend kind ("anthropic", "openai", …).
  virtual std::string provider_name() const = 0;
};

// One definition per element of a tool registry's definition list, in order: "name" and
// "description" when they are JSON strings (else empty), "parameters" copied (null when missing).
std::vector<ToolDefinition> tool_definitions_from_json(const std::vector<Json>& definitions);

}  // namespace qv::llm
