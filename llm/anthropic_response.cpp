// The records of a whole Anthropic Messages answer and their reading.
#include <optional>

#include "common/json/record.hpp"
#include "llm/anthropic.hpp"

namespace qv::llm::anthropic_wire {

// One content block of an answer, tagged by its "type"; kinds other than text and tool_use are read
// and dropped.
struct ResponseBlock {
  // Other is also the value a block starts with, so a block whose reading ended early is never
  // taken for text or a tool call.
  enum class Kind { Text, ToolUse, Other };
  Kind kind = Kind::Other;
  // Filled for Kind::Text alone, as `call` is for Kind::ToolUse; check `kind` before using either.
  std::string text;
  ToolCall call;
};

struct Usage {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
};

struct Response {
  std::vector<ResponseBlock> content;
  // Kept optional because an absent model is replaced by the requested one in
  // parse_anthropic_response.
  std::optional<std::string> model;
  std::optional<Usage> usage;
};

}  // namespace qv::llm::anthropic_wire

namespace wire = qv::llm::anthropic_wire;

template <>
struct qv::json::RecordFields<wire::Usage> {
  static constexpr std::string_view name = "AnthropicUsage";
  static constexpr auto fields = std::make_tuple(defaulted("input_tokens", &wire::Usage::input_tokens),
                                                 defaulted("output_tokens", &wire::Usage::output_tokens));
};

template <>
struct qv::json::RecordFields<wire::Response> {
  static constexpr std::string_view name = "AnthropicResponse";
  static constexpr auto fields =
      std::make_tuple(defaulted("content", &wire::Response::content),
                      optional("model", &wire::Response::model), optional("usage", &wire::Response::usage));
};

// The tag may come after the block's other members, so those are held until the object has been read.
template <>
struct qv::json::Codec<wire::ResponseBlock> {
  // Works in two passes: the loop gathers the members in whatever order they come, then the tag
  // decides which of them are required and of what type. For {"text":"hi","type":"text"} the value
  // "hi" is held first, the tag is read second, and only then does "hi" reach out.text. False
  // means the reading failed.
  static bool read(JsonReader& r, wire::ResponseBlock& out) {
    if (r.peek() != TokenKind::Object) return r.fail_type("internally tagged enum AnthropicResponseBlock");
    if (!r.begin_object()) return false;
    std::optional<std::string> type;
    // Held as plain Json because the type a member must have is unknown until the tag is known.
    std::optional<Json> text, id, name, input;
    std::string_view key;
    bool more = true;
    while (true) {
      if (!r.next_member(key, more)) return false;
      if (!more) break;
      // Null for the tag itself and for members no block kind here uses; the latter are skipped,
      // so new members in an answer do no harm.
      std::optional<Json>* held = key == "text"    ? &text
                                  : key == "id"    ? &id
                                  : key == "name"  ? &name
                                  : key == "input" ? &input
                                                   : nullptr;
      if (key == "type") {
        if (type) return r.fail("duplicate field `type`");
        r.push_key("type");
        const bool ok = r.read_string(type.emplace());
        r.pop_path();
        if (!ok) return false;
      } else if (held) {
        if (*held) return r.fail(fmt::format("duplicate field `{}`", key));
        // An own copy of the name, so that the path entry does not hang on the `key` view while a
        // nested value is read.
        std::string k(key);
        r.push_key(k);
        const bool ok = r.read_value(held->emplace());
        // Popped before the result is looked at, so the path stays balanced on success and failure
        // alike.
        r.pop_path();
        if (!ok) return false;
      } else if (!r.skip_value()) {
        return false;
      }
    }
    if (!type) return r.fail("missing field `type`");
    // An absent member and one of another type give different errors; an explicit null was held as
    // a value, so it counts as a wrong type.
    auto take_string = [&](std::optional<Json>& v, std::string_view k, std::string& dest) {
      if (!v) return r.fail(fmt::format("missing field `{}`", k));
      if (!v->is_string()) return r.fail(fmt::format("invalid type for `{}`, expected a string", k));
      dest = v->get<std::string>();
      return true;
    };
    if (*type == "text") {
      out.kind = wire::ResponseBlock::Kind::Text;
      return take_string(text, "text", out.text);
    }
    if (*type == "tool_use") {
      out.kind = wire::ResponseBlock::Kind::ToolUse;
      if (!take_string(id, "id", out.call.id) || !take_string(name, "name", out.call.name)) return false;
      // Presence is the whole check: the arguments may be JSON of whatever kind, and are passed on
      // unchanged.
      if (!input) return r.fail("missing field `input`");
      out.call.arguments = std::move(*input);
      return true;
    }
    // Members held for an unknown kind are dropped without a type check, so a number under "text"
    // is accepted here, though a repeated member has already failed above.
    out.kind = wire::ResponseBlock::Kind::Other;
    return true;
  }
};

namespace qv::llm {

// Flattens the blocks into one answer: text parts are joined with nothing between them ("Hel" and
// "lo" give "Hello"), and tool calls keep their order. Text and calls may both be present in the
// result.
Result<CompletionResponse> parse_anthropic_response(std::string_view body, const std::string& request_model) {
  auto parsed = json::from_json<wire::Response>(body);
  if (!parsed) {
    // Formatted rather than a literal: GCC 12 misreads moving a long literal into the chain
    // (-Wstringop-overread).
    return fail(std::move(parsed.error())
                    .context(fmt::format("failed to deserialize {} response", "Anthropic messages")));
  }
  CompletionResponse out;
  std::string text;
  for (auto& block : parsed->content) {
    if (block.kind == wire::ResponseBlock::Kind::Text) {
      text += block.text;
    } else if (block.kind == wire::ResponseBlock::Kind::ToolUse) {
      out.tool_calls.push_back(std::move(block.call));
    }
  }
  // With no text, or only empty text blocks, the content is left unset, as for an answer made of
  // tool calls alone.
  if (!text.empty()) out.content = std::move(text);
  out.model = parsed->model ? std::move(*parsed->model) : request_model;
  // Without a usage record the token counts keep the values CompletionResponse starts with.
  if (parsed->usage) {
    out.input_tokens = parsed->usage->input_tokens;
    out.output_tokens = parsed->usage->output_tokens;
  }
  return out;
}

}  // namespace qv::llm
