/*
 * Builds the JSON body of a Messages request in one string, and turns the events of a streamed
 * answer into StreamEvents. The body is written in a single walk over the messages: user,
 * assistant and tool messages go out as they are met, while system texts are held aside until the
 * array is closed. The decoder takes one event at a time and keeps two things between calls: the
 * ids of the tool calls still open, by block index, and whether the answer has ended. Once it has
 * ended, later events and on_end add nothing, so Done or Error is the last event it yields.
 */
#include "llm/anthropic.hpp"

#include <array>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/text.hpp"

namespace qv::llm {
namespace {

// Models that refuse a sampling temperature: sending one makes the whole call fail.
constexpr std::array<std::string_view, 5> kNoTemperaturePrefixes = {
    "claude-opus-4-7", "claude-opus-4-8", "claude-sonnet-5", "claude-fable-5", "claude-mythos"};

// Matches by prefix, so a longer name counts too: "claude-opus-4-7-x" is refused a temperature,
// while "claude-opus-4-6" matches no entry and keeps it. A model the list does not know is taken
// to accept one.
bool accepts_temperature(std::string_view model) {
  for (auto prefix : kNoTemperaturePrefixes) {
    if (model.starts_with(prefix)) return false;
  }
  return true;
}

// Content is an array of blocks, the text first and then the calls in their order: "Hi" with one
// call gives a text block and a tool_use block. With neither text nor calls it is an empty string,
// not an empty array.
void write_assistant(json::JsonWriter& w, const ChatMessage& m) {
  const bool has_calls = m.tool_calls && !m.tool_calls->empty();
  w.begin_object();
  w.key("role");
  w.string("assistant");
  w.key("content");
  if (m.content.empty() && !has_calls) {
    w.string("");
  } else {
    w.begin_array();
    // A message of calls alone gets no empty text block.
    if (!m.content.empty()) {
      w.begin_object();
      w.key("type");
      w.string("text");
      w.key("text");
      w.string(m.content);
      w.end_object();
    }
    if (has_calls) {
      for (const auto& call : *m.tool_calls) {
        w.begin_object();
        w.key("type");
        w.string("tool_use");
        w.key("id");
        w.string(call.id);
        w.key("name");
        w.string(call.name);
        w.key("input");
        // The arguments go in as a JSON value, not as a quoted string of JSON.
        w.value(call.arguments);
        w.end_object();
      }
    }
    w.end_array();
  }
  w.end_object();
}

// The protocol has no tool role, so the result travels as a user message and is tied to its call
// by tool_use_id alone.
void write_tool_result(json::JsonWriter& w, const ChatMessage& m) {
  w.begin_object();
  w.key("role");
  w.string("user");
  w.key("content");
  w.begin_array();
  w.begin_object();
  w.key("type");
  w.string("tool_result");
  w.key("tool_use_id");
  w.string(m.tool_call_id ? std::string_view(*m.tool_call_id) : std::string_view("unknown"));
  w.key("content");
  w.string(m.content);
  w.end_object();
  w.end_array();
  w.end_object();
}

// A JSON value's member as text; empty when missing or not a string.
std::string string_member(const Json& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Null when `v` is not an object or lacks the key. The pointer leads into `v`, so it must not
// outlive it.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The "tools" array, the same for every request that offers the same list.
std::string anthropic_tools_array(const std::vector<ToolDefinition>& tools) {
  std::string out;
  json::JsonWriter w(out);
  w.begin_array();
  for (const auto& t : tools) {
    w.begin_object();
    w.key("name");
    w.string(t.name);
    w.key("description");
    w.string(t.description);
    w.key("input_schema");
    w.value(t.parameters);
    w.end_object();
  }
  w.end_array();
  return out;
}

}  // namespace

std::string build_anthropic_body(const CompletionRequest& req, bool stream) {
  std::string out;
  json::JsonWriter w(out);
  std::string system;
  bool has_system = false;

  w.begin_object();
  w.key("model");
  w.string(req.model);
  w.key("max_tokens");
  w.unsigned_integer(req.max_tokens.value_or(2048));
  w.key("messages");
  w.begin_array();
  for (const auto& m : req.messages) {
    switch (m.role) {
      case ChatRole::System:
        // Tests the flag, not the text, so an empty system message still counts: "" followed by
        // "A" gives a blank line and then "A", and a lone empty one still writes the "system" key.
        if (has_system) system += "\n\n";
        system += m.content;
        has_system = true;
        break;
      case ChatRole::User:
        w.begin_object();
        w.key("role");
        w.string("user");
        w.key("content");
        w.string(m.content);
        w.end_object();
        break;
      case ChatRole::Assistant:
        write_assistant(w, m);
        break;
      case ChatRole::Tool:
        write_tool_result(w, m);
        break;
    }
  }
  w.end_array();
  if (has_system) {
    w.key("system");
    w.string(system);
  }
  if (req.tools) {
    w.key("tools");
    // The array is already JSON text and goes in raw; written as a string it would be quoted and
    // escaped.
    w.raw(req.tools->rendered(&anthropic_tools_array));
  }
  // For a model that refuses it, the temperature is dropped silently and the call goes ahead
  // without it.
  if (req.temperature && accepts_temperature(req.model)) {
    w.key("temperature");
    w.number_f32(*req.temperature);
  }
  w.key("stream");
  w.boolean(stream);
  w.end_object();
  return out;
}

std::string anthropic_messages_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/messages";
}

bool AnthropicStreamDecoder::on_event(std::string_view name, std::string_view data,
                                      std::vector<StreamEvent>& out) {
  if (finished_) return true;
  data = trim_ascii(data);
  if (data.empty()) return false;
  Json value;
  json::JsonReader reader(data);
  if (!reader.read_value(value) || !reader.finish()) return false;

  // The event's own name wins; the "type" inside the data stands in only when the stream named
  // none.
  std::string type = name.empty() ? string_member(value, "type") : std::string(name);
  if (type.empty()) return false;
  // An error object ends the answer whichever event carries it: reading on would hand the caller a
  // shorter answer as if it were whole.
  if (type == "error" || string_member(value, "type") == "error") {
    // Stays as the message when the error object is missing or its "message" is not a string.
    std::string message = "unknown error";
    if (const Json* error = member(value, "error")) {
      if (const Json* m = member(*error, "message"); m && m->is_string()) message = m->get<std::string>();
    }
    out.push_back({StreamEvent::Error{std::move(message)}});
    finished_ = true;
    return true;
  }

  // The index ties later pieces and the stop to the block that opened. One that is missing or not
  // an unsigned number counts as block 0.
  uint32_t index = 0;
  if (const Json* i = member(value, "index"); i && i->is_number_unsigned()) {
    index = static_cast<uint32_t>(i->get<uint64_t>());
  }

  if (type == "content_block_start") {
    const Json* block = member(value, "content_block");
    if (block && string_member(*block, "type") == "tool_use") {
      std::string id = string_member(*block, "id");
      // The id is copied into the map before it is moved into the event below; the other way
      // round, later pieces would carry an empty id.
      open_calls_[index] = id;
      out.push_back({StreamEvent::ToolCallStart{std::move(id), string_member(*block, "name")}});
    }
  } else if (type == "content_block_delta") {
    const Json* delta = member(value, "delta");
    if (!delta) return false;
    const std::string delta_type = string_member(*delta, "type");
    if (delta_type == "text_delta") {
      std::string text = string_member(*delta, "text");
      if (!text.empty()) out.push_back({StreamEvent::TextDelta{std::move(text)}});
    } else if (delta_type == "input_json_delta") {
      const Json* partial = member(*delta, "partial_json");
      auto open = open_calls_.find(index);
      // Only a block that opened a tool call is in the map, so a piece for any other index is
      // dropped. Pieces are passed on unparsed, since one alone need not be valid JSON: {"a": may
      // come first and 1} next.
      if (partial && partial->is_string() && open != open_calls_.end()) {
        out.push_back({StreamEvent::ToolCallDelta{open->second, partial->get<std::string>()}});
      }
    }
  } else if (type == "content_block_stop") {
    // Text blocks stop too, but were never entered in the map, so their stop yields nothing.
    if (auto open = open_calls_.find(index); open != open_calls_.end()) {
      out.push_back({StreamEvent::ToolCallEnd{std::move(open->second)}});
      open_calls_.erase(open);
    }
  } else if (type == "message_stop") {
    out.push_back({StreamEvent::Done{}});
    finished_ = true;
  }
  // Event types not named above also end here: they yield nothing and leave the answer open.
  return finished_;
}

void AnthropicStreamDecoder::on_end(std::vector<StreamEvent>& out) {
  if (finished_) return;
  // Set before reporting, so a second call adds no second error.
  finished_ = true;
  out.push_back({StreamEvent::Error{"Anthropic stream ended before the answer was complete"}});
}

}  // namespace qv::llm
