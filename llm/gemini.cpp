/*
 * Turns a provider-neutral completion request into the JSON body and address of a Gemini call, and
 * removes key values from text before it is shown. The body is written front to back in one pass
 * over the messages: conversation turns go straight to the output, while system texts are set
 * aside until "contents" is closed. Tool results depend on that order, because their function
 * names come from assistant calls met earlier in the same pass. The functions keep no state
 * between calls.
 */
#include "llm/gemini.hpp"

#include <unordered_map>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/url_encode.hpp"

namespace qv::llm {
namespace {

void write_text_part(json::JsonWriter& w, std::string_view text) {
  w.begin_object();
  w.key("text");
  w.string(text);
  w.end_object();
}

// Leaves the "parts" array and its object open, so each call must be paired with `end_content`
// once the parts are written.
void begin_content(json::JsonWriter& w, std::string_view role) {
  w.begin_object();
  w.key("role");
  w.string(role);
  w.key("parts");
  w.begin_array();
}

void end_content(json::JsonWriter& w) {
  w.end_array();
  w.end_object();
}

// A tool result goes back as any JSON value it holds; plain text is wrapped as {"result": text}.
Json tool_response_value(const std::string& content) {
  // Both the read and `finish` must succeed for the content to count as JSON. `{"ok":true}` is
  // returned as that object, while `done` or an empty string ends up under "result".
  Json value;
  json::JsonReader reader(content);
  if (reader.read_value(value) && reader.finish()) return value;
  Json wrapped = Json::object();
  wrapped["result"] = content;
  return wrapped;
}

// The "tools" array (one entry declaring every function), the same for every request that offers
// the same list.
std::string gemini_tools_array(const std::vector<ToolDefinition>& tools) {
  std::string out;
  json::JsonWriter w(out);
  w.begin_array();
  w.begin_object();
  w.key("functionDeclarations");
  w.begin_array();
  for (const auto& t : tools) {
    w.begin_object();
    w.key("name");
    w.string(t.name);
    w.key("description");
    w.string(t.description);
    w.key("parameters");
    w.value(t.parameters);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.end_array();
  return out;
}

}  // namespace

std::string build_gemini_body(const CompletionRequest& req) {
  std::string out;
  json::JsonWriter w(out);
  // Pointers into `req.messages`, which outlives this call, so the texts are not copied.
  std::vector<const std::string*> system;
  // Gemini matches a function response to its call by the function's name, not by an id; the ids
  // exist only on our side.
  std::unordered_map<std::string, std::string> call_names;

  w.begin_object();
  w.key("contents");
  w.begin_array();
  for (const auto& m : req.messages) {
    switch (m.role) {
      case ChatRole::System:
        system.push_back(&m.content);
        break;
      case ChatRole::User:
        begin_content(w, "user");
        write_text_part(w, m.content);
        end_content(w);
        break;
      case ChatRole::Assistant: {
        const bool has_calls = m.tool_calls && !m.tool_calls->empty();
        // A turn with neither text nor calls is left out, as it would otherwise be written with an
        // empty "parts" array.
        if (m.content.empty() && !has_calls) break;
        begin_content(w, "model");
        if (!m.content.empty()) write_text_part(w, m.content);
        if (has_calls) {
          for (const auto& call : *m.tool_calls) {
            // Should an id occur again, the later call's name replaces the earlier one for the
            // results that follow.
            call_names.insert_or_assign(call.id, call.name);
            w.begin_object();
            w.key("functionCall");
            w.begin_object();
            w.key("name");
            w.string(call.name);
            w.key("args");
            w.value(call.arguments);
            w.end_object();
            w.end_object();
          }
        }
        end_content(w);
        break;
      }
      case ChatRole::Tool: {
        // The name falls back in two steps: a result without an id is called "function", and one
        // whose id matches no earlier call uses the id itself.
        std::string name = "function";
        if (m.tool_call_id) {
          auto it = call_names.find(*m.tool_call_id);
          name = it != call_names.end() ? it->second : *m.tool_call_id;
        }
        begin_content(w, "user");
        w.begin_object();
        w.key("functionResponse");
        w.begin_object();
        w.key("name");
        w.string(name);
        w.key("response");
        w.value(tool_response_value(m.content));
        w.end_object();
        w.end_object();
        end_content(w);
        break;
      }
    }
  }
  w.end_array();
  if (!system.empty()) {
    w.key("systemInstruction");
    w.begin_object();
    w.key("parts");
    w.begin_array();
    for (const auto* text : system) write_text_part(w, *text);
    w.end_array();
    w.end_object();
  }
  if (req.tools) {
    w.key("tools");
    // `gemini_tools_array` yields finished JSON, so it goes in raw; written as a string it would
    // be quoted and escaped.
    w.raw(req.tools->rendered(&gemini_tools_array));
  }
  // The object is opened only when at least one setting will go into it.
  if (req.temperature || req.max_tokens) {
    w.key("generationConfig");
    w.begin_object();
    if (req.temperature) {
      w.key("temperature");
      w.number_f32(*req.temperature);
    }
    if (req.max_tokens) {
      w.key("maxOutputTokens");
      w.unsigned_integer(*req.max_tokens);
    }
    w.end_object();
  }
  w.end_object();
  return out;
}

std::string gemini_url(std::string_view base_url, std::string_view model, bool stream) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // For example, base "base//" and model "a/b" with `stream` set give
  // "base/models/a%2Fb:streamGenerateContent?alt=sse".
  std::string url(base_url);
  url += "/models/";
  // Escaped whole, "/" and ":" included, so a model name can neither leave its path segment nor
  // change the method called.
  url += percent_encode_component(model);
  url += stream ? ":streamGenerateContent?alt=sse" : ":generateContent";
  return url;
}

std::string redact_key_parameters(std::string_view text) {
  constexpr std::string_view kParam = "key=";
  constexpr std::string_view kEnds = "&# \t\r\n\"'<>,;)]}";
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    const size_t found = text.find(kParam, pos);
    if (found == std::string_view::npos) break;
    const size_t value = found + kParam.size();
    // In "?key=abc&alt=sse" the match is at 1, the value starts at 5 and ends at 8, giving
    // "?key=redacted&alt=sse". A value that runs to the end of the text is covered too.
    size_t end = text.find_first_of(kEnds, value);
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(pos, value - pos));
    // An empty value is left empty. `pos` still moves past "key=", so the loop always advances.
    if (end > value) out += "redacted";
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace qv::llm
