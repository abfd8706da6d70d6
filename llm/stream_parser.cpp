#include "llm/stream_parser.hpp"

#include <optional>

#include "common/json/record.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

namespace qv::llm {

namespace {

// The chunk records. Every field may be missing or null; a listed key of another type makes the
// whole payload unreadable.
struct StreamToolCallFunction {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

struct StreamToolCallDelta {
  std::optional<uint32_t> index;
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<StreamToolCallFunction> function;
};

struct StreamDelta {
  std::optional<std::string> content;
  std::optional<std::vector<StreamToolCallDelta>> tool_calls;
};

struct StreamChoice {
  std::optional<StreamDelta> delta;
  std::optional<std::string> finish_reason;
};

struct StreamChunk {
  std::optional<std::vector<StreamChoice>> choices;
  std::optional<Json> error;  // what services send in place of a chunk when the answer fails
};

// The people-facing text of an error object: its "message" when it has one, else the JSON itself.
std::string error_text(const Json& error) {
  if (error.is_string()) return error.get<std::string>();
  if (error.is_object()) {
    if (auto it = error.find("message"); it != error.end() && it->is_string()) return it->get<std::string>();
  }
  return json::to_text(error);
}

}  // namespace
}  // namespace qv::llm

template <>
struct qv::json::RecordFields<qv::llm::StreamToolCallFunction> {
  using T = qv::llm::StreamToolCallFunction;
  static constexpr std::string_view name = "StreamToolCallFunction";
  static constexpr auto fields =
      std::make_tuple(optional("name", &T::name), optional("arguments", &T::arguments));
};

template <>
struct qv::json::RecordFields<qv::llm::StreamToolCallDelta> {
  using T = qv::llm::StreamToolCallDelta;
  static constexpr std::string_view name = "StreamToolCallDelta";
  static constexpr auto fields =
      std::make_tuple(optional("index", &T::index), optional("id", &T::id), optional("type", &T::type),
                      optional("function", &T::function));
};

template <>
struct qv::json::RecordFields<qv::llm::StreamDelta> {
  using T = qv::llm::StreamDelta;
  static constexpr std::string_view name = "StreamDelta";
  static constexpr auto fields =
      std::make_tuple(optional("content", &T::content), optional("tool_calls", &T::tool_calls));
};

template <>
struct qv::json::RecordFields<qv::llm::StreamChoice> {
  using T = qv::llm::StreamChoice;
  static constexpr std::string_view name = "StreamChoice";
  static constexpr auto fields =
      std::make_tuple(optional("delta", &T::delta), optional("finish_reason", &T::finish_reason));
};

template <>
struct qv::json::RecordFields<qv::llm::StreamChunk> {
  using T = qv::llm::StreamChunk;
  static constexpr std::string_view name = "StreamChunk";
  static constexpr auto fields =
      std::make_tuple(optional("choices", &T::choices), optional("error", &T::error));
};

namespace qv::llm {

void StreamParser::close_open_calls(std::vector<StreamEvent>& out) {
  for (auto& [index, id] : open_calls_) out.push_back({StreamEvent::ToolCallEnd{std::move(id)}});
  open_calls_.clear();
}

std::vector<StreamEvent> StreamParser::feed_line(std::string_view raw) {
  std::vector<StreamEvent> out;
  // Nearly every payload is a JSON object between ASCII ends; only others need the Unicode trim,
  // which decodes the whole text.
  std::string_view payload = trim_ascii(raw);
  auto ascii_end = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  if (!payload.empty() && !(ascii_end(payload.front()) && ascii_end(payload.back())))
    payload = trim_unicode(payload);
  if (payload.empty() || payload == "[DONE]") {
    close_open_calls(out);
    if (payload == "[DONE]") {
      saw_end_ = true;
      if (out.empty()) out.push_back({StreamEvent::Done{}});
    }
    return out;
  }
  auto chunk = json::decode<StreamChunk>(payload);
  if (!chunk) return out;
  if (chunk->error && !chunk->error->is_null()) {
    out.push_back({StreamEvent::Error{"the model service reported an error: " + error_text(*chunk->error)}});
    return out;
  }
  if (!chunk->choices) return out;
  for (auto& choice : *chunk->choices) {
    if (choice.delta) {
      auto& delta = *choice.delta;
      if (delta.content && !delta.content->empty())
        out.push_back({StreamEvent::TextDelta{std::move(*delta.content)}});
      if (delta.tool_calls) {
        for (auto& piece : *delta.tool_calls) {
          uint32_t index = piece.index.value_or(0);
          auto open = open_calls_.find(index);
          if (piece.id) {
            if (!piece.function || !piece.function->name) continue;
            if (open != open_calls_.end()) {
              // A repeated first piece continues the call. Its fragment goes under the id the call
              // started with, even when the piece names another: consumers assemble calls by id.
              if (piece.function->arguments) {
                out.push_back(
                    {StreamEvent::ToolCallDelta{open->second, std::move(*piece.function->arguments)}});
              }
              continue;
            }
            open_calls_.emplace(index, *piece.id);
            out.push_back({StreamEvent::ToolCallStart{*piece.id, std::move(*piece.function->name)}});
            if (piece.function->arguments && !piece.function->arguments->empty()) {
              out.push_back({StreamEvent::ToolCallDelta{*piece.id, std::move(*piece.function->arguments)}});
            }
          } else {
            if (open == open_calls_.end() || !piece.function || !piece.function->arguments) continue;
            out.push_back({StreamEvent::ToolCallDelta{open->second, std::move(*piece.function->arguments)}});
          }
        }
      }
    }
    if (choice.finish_reason) {
      const std::string& reason = *choice.finish_reason;
      if (reason == "stop" || reason == "length" || reason == "tool_calls") {
        close_open_calls(out);
        saw_end_ = true;
        if (reason != "tool_calls") out.push_back({StreamEvent::Done{}});
      }
    }
  }
  return out;
}

}  // namespace qv::llm
