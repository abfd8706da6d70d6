// The records of a Gemini answer, whole or streamed, and their reading.
#include <optional>

#include "common/ids.hpp"
#include "common/json/record.hpp"
#include "common/text.hpp"
#include "llm/gemini.hpp"

namespace qv::llm::gemini_wire {

// `name` is the one required field among these records; the others may be absent from the answer.
struct FunctionCall {
  std::string name;
  Json args;  // null when the call had none
};

// Text and call are tested separately by both readers, so a part holding neither adds nothing to
// the answer.
struct Part {
  std::optional<std::string> text;
  std::optional<FunctionCall> function_call;
};

struct Content {
  std::vector<Part> parts;
};

struct Candidate {
  std::optional<Content> content;
  // Only whether it is there: a stream whose candidates never say why they finished was cut short.
  std::optional<Json> finish_reason;
};

// A count the server leaves out stays 0.
struct Usage {
  uint64_t prompt_token_count = 0;
  uint64_t candidates_token_count = 0;
};

struct Response {
  std::vector<Candidate> candidates;
  std::optional<Usage> usage_metadata;
  std::optional<std::string> model_version;
  // Sent in place of an answer when the call fails mid-stream.
  std::optional<Json> error;
  // Looked at only by the stream decoder, and there only when the event has no candidates.
  std::optional<Json> prompt_feedback;
};

}  // namespace qv::llm::gemini_wire

namespace wire = qv::llm::gemini_wire;

// These specialisations tie the JSON names to the members. They must stand before the first
// `from_json` or `decode` of `wire::Response`, since a template may not be specialised after it
// has been instantiated.
template <>
struct qv::json::RecordFields<wire::FunctionCall> {
  static constexpr std::string_view name = "GeminiFunctionCallIn";
  static constexpr auto fields = std::make_tuple(required("name", &wire::FunctionCall::name),
                                                 defaulted("args", &wire::FunctionCall::args));
};

template <>
struct qv::json::RecordFields<wire::Part> {
  static constexpr std::string_view name = "GeminiPartIn";
  static constexpr auto fields = std::make_tuple(optional("text", &wire::Part::text),
                                                 optional("functionCall", &wire::Part::function_call));
};

template <>
struct qv::json::RecordFields<wire::Content> {
  static constexpr std::string_view name = "GeminiContentIn";
  static constexpr auto fields = std::make_tuple(defaulted("parts", &wire::Content::parts));
};

template <>
struct qv::json::RecordFields<wire::Candidate> {
  static constexpr std::string_view name = "GeminiCandidate";
  static constexpr auto fields = std::make_tuple(optional("content", &wire::Candidate::content),
                                                 optional("finishReason", &wire::Candidate::finish_reason));
};

template <>
struct qv::json::RecordFields<wire::Usage> {
  static constexpr std::string_view name = "GeminiUsage";
  static constexpr auto fields =
      std::make_tuple(defaulted("promptTokenCount", &wire::Usage::prompt_token_count),
                      defaulted("candidatesTokenCount", &wire::Usage::candidates_token_count));
};

template <>
struct qv::json::RecordFields<wire::Response> {
  static constexpr std::string_view name = "GeminiResponse";
  static constexpr auto fields = std::make_tuple(
      defaulted("candidates", &wire::Response::candidates),
      optional("usageMetadata", &wire::Response::usage_metadata),
      optional("modelVersion", &wire::Response::model_version), optional("error", &wire::Response::error),
      optional("promptFeedback", &wire::Response::prompt_feedback));
};

namespace qv::llm {
namespace {

// The id has to be unique within a conversation: when the call is sent back, `build_gemini_body`
// uses it to find the function name for the tool's result.
std::string new_call_id() {
  return "call_" + new_uuid();
}

// A missing key, a null value and a `v` that is not an object all give a null pointer, so callers
// need one test. The pointer refers into `v` and must not outlive it.
const Json* present_member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() || it->is_null() ? nullptr : &*it;
}

// Prefers the error's "message" string; an error of another shape is given as its whole JSON text,
// so some detail always reaches the caller.
std::string error_object_text(const Json& error) {
  if (const Json* message = present_member(error, "message"); message && message->is_string()) {
    return message->get<std::string>();
  }
  return json::to_text(error);
}

}  // namespace

Result<CompletionResponse> parse_gemini_response(std::string_view body, const std::string& request_model) {
  auto parsed = json::from_json<wire::Response>(body);
  if (!parsed) {
    // Formatted rather than a literal: GCC 12 misreads moving a long literal into the chain
    // (-Wstringop-overread).
    return fail(std::move(parsed.error())
                    .context(fmt::format("failed to deserialize {} response", "Gemini generateContent")));
  }
  if (parsed->candidates.empty()) return fail("Gemini response contained no candidates");
  CompletionResponse out;
  // Later candidates are ignored. The reference is into `parsed`, whose strings are moved out
  // below.
  auto& candidate = parsed->candidates.front();
  if (candidate.content) {
    std::string text;
    // Text around a call is joined: parts "a", a call, "b" give the content "ab" and one tool
    // call, so their relative order is not kept.
    for (auto& part : candidate.content->parts) {
      if (part.text) text += *part.text;
      if (part.function_call) {
        out.tool_calls.push_back(
            {new_call_id(), std::move(part.function_call->name), std::move(part.function_call->args)});
      }
    }
    // Without any text, `content` is left as constructed instead of being set to an empty string.
    if (!text.empty()) out.content = std::move(text);
  }
  out.model = parsed->model_version ? std::move(*parsed->model_version) : request_model;
  if (parsed->usage_metadata) {
    out.input_tokens = parsed->usage_metadata->prompt_token_count;
    out.output_tokens = parsed->usage_metadata->candidates_token_count;
  }
  return out;
}

// Once `finished_` is set, here or in `on_end`, further data is ignored, so nothing follows the
// closing event.
bool GeminiStreamDecoder::on_data(std::string_view data, std::vector<StreamEvent>& out) {
  if (finished_) return true;
  data = trim_ascii(data);
  // Blank or undecodable data returns false without touching the state, so the stream simply goes
  // on with the next event.
  if (data.empty()) return false;
  auto parsed = json::decode<wire::Response>(data);
  if (!parsed) return false;
  // Checked before the candidates, so an event that carries an error yields no text or calls. The
  // message may quote the request's address, hence the redaction.
  if (parsed->error) {
    out.push_back({StreamEvent::Error{redact_key_parameters(error_object_text(*parsed->error))}});
    finished_ = true;
    return true;
  }
  for (auto& candidate : parsed->candidates) {
    // Noted but not treated as the end: this event's parts are still to be read and more events
    // may follow. `on_end` makes the decision.
    if (candidate.finish_reason) saw_finish_ = true;
    if (!candidate.content) continue;
    for (auto& part : candidate.content->parts) {
      if (part.text && !part.text->empty()) out.push_back({StreamEvent::TextDelta{std::move(*part.text)}});
      if (part.function_call) {
        // A call arrives whole in one part, so its start, arguments and end are emitted together
        // under one id, which is moved only into the last of them.
        std::string id = new_call_id();
        out.push_back({StreamEvent::ToolCallStart{id, std::move(part.function_call->name)}});
        std::string args = json::to_text(part.function_call->args);
        // Null arguments are written as "null" and send no fragment, so the call is just a start
        // and an end; `{}` is still sent as a fragment.
        if (!args.empty() && args != "null") out.push_back({StreamEvent::ToolCallDelta{id, std::move(args)}});
        out.push_back({StreamEvent::ToolCallEnd{std::move(id)}});
      }
    }
  }
  // A refused prompt comes back without candidates; passed over, it would read as an empty answer.
  if (parsed->candidates.empty() && parsed->prompt_feedback) {
    if (const Json* reason = present_member(*parsed->prompt_feedback, "blockReason");
        reason && reason->is_string()) {
      out.push_back({StreamEvent::Error{"Gemini blocked the prompt: " + reason->get<std::string>()}});
      finished_ = true;
    }
  }
  // True here only for a refused prompt; an ordinary event, even one with a finish reason, returns
  // false.
  return finished_;
}

// Does nothing after an error has already ended the answer, so the consumer gets exactly one
// closing event, either `Error` or `Done`. Calling it twice is harmless for the same reason.
void GeminiStreamDecoder::on_end(std::vector<StreamEvent>& out) {
  if (finished_) return;
  finished_ = true;
  if (saw_finish_) {
    out.push_back({StreamEvent::Done{}});
  } else {
    out.push_back({StreamEvent::Error{"Gemini stream ended before the answer was complete"}});
  }
}

}  // namespace qv::llm
