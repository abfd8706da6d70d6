/*
 * Plays a scripted model behind two HTTP APIs, Messages and Responses, so that agents can run
 * against known answers. `ModelApi::reply` checks the request, counts the tool results in its body
 * to find the step, picks that turn from the script and has it written as the event stream or
 * error of the service in use. The conversation itself carries the progress, so no counter is kept
 * between requests. The script is shared between `set_script` and `reply`, and a mutex guards it
 * there.
 */
#include "gateway/tests/agents/agent_apis.hpp"

namespace qv::gateway::test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using qv::test::FakeRequest;
using qv::test::ModelReply;

// The event name repeats the `type` in the data, so `data` must have one that is a string. The
// blank line at the end closes the event, and `ModelApi::reply` relies on it to find where the
// first one stops.
std::string event(const ordered_json& data) {
  return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}

// Without a "?" `find` returns npos and `substr` then keeps the whole target.
std::string path_of(const FakeRequest& r) {
  return r.target.substr(0, r.target.find('?'));
}

// --- Messages ---------------------------------------------------------------------------------------

bool messages_turn(const FakeRequest& r) {
  return r.method == "POST" && path_of(r) == "/v1/messages";
}

// The number of results sent back so far is the step in the script: none on the first request, one
// after the first tool has answered. Messages whose content is a plain string hold no blocks and
// are skipped.
size_t messages_tool_results(const json& body) {
  size_t n = 0;
  for (const auto& m : body.value("messages", json::array())) {
    if (!m.contains("content") || !m["content"].is_array()) continue;
    for (const auto& block : m["content"]) n += block.value("type", "") == "tool_result";
  }
  return n;
}

ModelReply messages_error(int status, const std::string& type, const std::string& message) {
  return ModelReply::json(
      ordered_json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}.dump(), status);
}

ModelReply messages_answer(const ModelTurn& turn, const json& body, size_t step) {
  if (turn.kind == ModelTurn::Kind::Error) return messages_error(turn.status, turn.error_type, turn.text);
  const std::string model = body.value("model", "claude-fake");
  const std::string id = "msg_fake_" + std::to_string(step);
  std::string out = event({{"type", "message_start"},
                           {"message",
                            {{"id", id},
                             {"type", "message"},
                             {"role", "assistant"},
                             {"model", model},
                             {"content", ordered_json::array()},
                             {"stop_reason", nullptr},
                             {"stop_sequence", nullptr},
                             {"usage", {{"input_tokens", 25}, {"output_tokens", 1}}}}}});
  // Blocks are numbered from 0 without gaps. With text present the tool call becomes block 1;
  // without it, block 0.
  int index = 0;
  if (!turn.text.empty()) {
    out += event({{"type", "content_block_start"},
                  {"index", index},
                  {"content_block", {{"type", "text"}, {"text", ""}}}});
    out += event({{"type", "content_block_delta"},
                  {"index", index},
                  {"delta", {{"type", "text_delta"}, {"text", turn.text}}}});
    out += event({{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  // The block opens with an empty input, and the real arguments follow as JSON text in a single
  // delta, which the client has to parse itself.
  if (turn.kind == ModelTurn::Kind::ToolUse) {
    out += event({{"type", "content_block_start"},
                  {"index", index},
                  {"content_block",
                   {{"type", "tool_use"},
                    {"id", "toolu_fake_" + std::to_string(step)},
                    {"name", turn.tool},
                    {"input", ordered_json::object()}}}});
    out += event({{"type", "content_block_delta"},
                  {"index", index},
                  {"delta", {{"type", "input_json_delta"}, {"partial_json", turn.input.dump()}}}});
    out += event({{"type", "content_block_stop"}, {"index", index}});
  }
  // The stop reason has to agree with the blocks sent: "tool_use" asks the client to run the tool
  // and come back, "end_turn" ends the exchange.
  out += event({{"type", "message_delta"},
                {"delta",
                 {{"stop_reason", turn.kind == ModelTurn::Kind::ToolUse ? "tool_use" : "end_turn"},
                  {"stop_sequence", nullptr}}},
                {"usage", {{"output_tokens", 12}}}});
  out += event({{"type", "message_stop"}});
  return ModelReply::events(std::move(out));
}

// --- Responses --------------------------------------------------------------------------------------

bool responses_turn(const FakeRequest& r) {
  return r.method == "POST" && path_of(r) == "/v1/responses";
}

// Both kinds of tool output count, since a call may have gone out as a function or as a freeform
// tool. An `input` that is plain text holds no results and gives step 0.
size_t responses_tool_results(const json& body) {
  size_t n = 0;
  if (!body.contains("input") || !body["input"].is_array()) return 0;
  for (const auto& item : body["input"]) {
    const std::string type = item.value("type", "");
    n += type == "function_call_output" || type == "custom_tool_call_output";
  }
  return n;
}

ModelReply responses_error(int status, const std::string& type, const std::string& message) {
  return ModelReply::json(
      ordered_json{{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}}}}
          .dump(),
      status);
}

ModelReply responses_answer(const ModelTurn& turn, const json& body, size_t step) {
  if (turn.kind == ModelTurn::Kind::Error) return responses_error(turn.status, turn.error_type, turn.text);
  const std::string model = body.value("model", "gpt-fake");
  const std::string response_id = "resp_fake_" + std::to_string(step);
  const bool call = turn.kind == ModelTurn::Kind::ToolUse;
  // A freeform tool (codex's JavaScript `exec`) is called with its input as plain text, a function
  // with its arguments as JSON text; either streams in deltas after an item announced empty.
  const bool freeform = call && turn.input.is_string();
  const char* input_key = freeform ? "input" : "arguments";
  // A freeform input goes out unquoted, while an object is dumped: {"command":"ls"} is sent as
  // that very text inside a JSON string.
  const std::string input = freeform ? turn.input.get<std::string>() : turn.input.dump();
  ordered_json item;
  if (call) {
    item = {{"type", freeform ? "custom_tool_call" : "function_call"},
            {"id", (freeform ? "ctc_fake_" : "fc_fake_") + std::to_string(step)},
            {"status", "completed"},
            {"call_id", "call_fake_" + std::to_string(step)},
            {"name", turn.tool},
            {input_key, input}};
  } else {
    item = {{"type", "message"},
            {"id", "msg_fake_" + std::to_string(step)},
            {"status", "completed"},
            {"role", "assistant"},
            {"content",
             ordered_json::array(
                 {{{"type", "output_text"}, {"text", turn.text}, {"annotations", ordered_json::array()}}})}};
  }
  // Sent first with empty output and "in_progress", then filled in and reused for the closing
  // event, so both carry the same id.
  ordered_json response = {{"id", response_id},        {"object", "response"},
                           {"created_at", 1797550000}, {"status", "in_progress"},
                           {"model", model},           {"output", ordered_json::array()}};
  std::string out = event({{"type", "response.created"}, {"response", response}});
  // A copy of the finished item with its payload emptied; the text or arguments arrive in the
  // events after it, and `item` itself stays complete for the done event.
  ordered_json added = item;
  added["status"] = "in_progress";
  if (call)
    added[input_key] = "";
  else
    added["content"] = ordered_json::array();
  out += event({{"type", "response.output_item.added"}, {"output_index", 0}, {"item", added}});
  if (call) {
    const std::string stream =
        freeform ? "response.custom_tool_call_input" : "response.function_call_arguments";
    // The delta already holds the entire input, and the done event repeats it under the key that
    // fits the kind of call. `item_id` ties both to the item announced above.
    out +=
        event({{"type", stream + ".delta"}, {"item_id", item["id"]}, {"output_index", 0}, {"delta", input}});
    out +=
        event({{"type", stream + ".done"}, {"item_id", item["id"]}, {"output_index", 0}, {input_key, input}});
  } else {
    out += event({{"type", "response.output_text.delta"},
                  {"item_id", item["id"]},
                  {"output_index", 0},
                  {"content_index", 0},
                  {"delta", turn.text}});
  }
  out += event({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}});
  response["status"] = "completed";
  response["output"] = ordered_json::array({item});
  // The total has to stay the sum of the two counts: 25 + 12 = 37.
  response["usage"] = {{"input_tokens", 25},
                       {"input_tokens_details", {{"cached_tokens", 0}}},
                       {"output_tokens", 12},
                       {"output_tokens_details", {{"reasoning_tokens", 0}}},
                       {"total_tokens", 37}};
  out += event({{"type", "response.completed"}, {"response", response}});
  return ModelReply::events(std::move(out));
}

}  // namespace

// Leaves `kind` at its default; the answer builders write plain text for whatever is neither
// `Error` nor `ToolUse`.
ModelTurn ModelTurn::say(std::string text) {
  ModelTurn t;
  t.text = std::move(text);
  return t;
}

// The type of `input` matters on the Responses API: a JSON string makes a freeform call, anything
// else a function call with JSON arguments.
ModelTurn ModelTurn::tool_use(std::string tool, nlohmann::ordered_json input) {
  ModelTurn t;
  t.kind = Kind::ToolUse;
  t.tool = std::move(tool);
  t.input = std::move(input);
  return t;
}

// `text` doubles as the error message here, and the answer builders read it from there.
ModelTurn ModelTurn::error(int status, std::string type, std::string message) {
  ModelTurn t;
  t.kind = Kind::Error;
  t.status = status;
  t.error_type = std::move(type);
  t.text = std::move(message);
  return t;
}

// The handler captures `this`, so the object has to stay at its address for as long as the server
// may call it.
ModelApi::ModelApi(ModelService service, std::vector<ModelTurn> script, std::string marker)
    : service_(service),
      script_(std::move(script)),
      marker_(std::move(marker)),
      server_([this](const FakeRequest& r) { return reply(r); }) {}

// A new script does not restart at its first turn for a conversation under way. One that already
// holds two tool results continues at index 2 of the new script, or at its last turn if that is
// shorter.
void ModelApi::set_script(std::vector<ModelTurn> script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

// Keeps just the model turns of this service whose body contains the marker; an empty marker
// accepts them all. Requests to other paths are left out, although the server received them.
std::vector<FakeRequest> ModelApi::turns_asked() const {
  std::vector<FakeRequest> out;
  for (auto& r : server_.requests()) {
    const bool turn = service_ == ModelService::Messages ? messages_turn(r) : responses_turn(r);
    if (turn && (marker_.empty() || r.body.find(marker_) != std::string::npos)) out.push_back(std::move(r));
  }
  return out;
}

ModelReply ModelApi::reply(const FakeRequest& r) {
  const bool messages = service_ == ModelService::Messages;
  // Any other method or path gets a 404 in the error format of the service being played, so the
  // client can read it as usual.
  if (!(messages ? messages_turn(r) : responses_turn(r))) {
    return messages
               ? messages_error(404, "not_found_error", "Not found: " + r.method + " " + path_of(r))
               : responses_error(404, "invalid_request_error", "Not found: " + r.method + " " + path_of(r));
  }
  // Parsing with exceptions turned off yields a discarded value for bad JSON, which is answered
  // with a 400 instead of throwing inside the handler.
  const json body = json::parse(r.body, nullptr, false);
  if (body.is_discarded()) {
    return messages ? messages_error(400, "invalid_request_error", "The body is not JSON.")
                    : responses_error(400, "invalid_request_error", "The body is not JSON.");
  }
  ModelTurn turn;
  // Because the step is read from the body, a request sent again gets the same turn again.
  size_t step = messages ? messages_tool_results(body) : responses_tool_results(body);
  bool scripted = false;
  {
    // The turn is copied out under the lock, so the answer can be built after `set_script` has
    // been let in again.
    std::lock_guard lock(mutex_);
    scripted = !script_.empty() && (marker_.empty() || r.body.find(marker_) != std::string::npos);
    // Steps past the end repeat the last turn: with two turns, step 5 gives index 1. The check for
    // an empty script must come first, as `size() - 1` would wrap around at zero. Requests without
    // the marker get a plain "OK." and leave the script untouched.
    turn = scripted ? script_[std::min(step, script_.size() - 1)] : ModelTurn::say("OK.");
  }
  ModelReply out = messages ? messages_answer(turn, body, step) : responses_answer(turn, body, step);
  // Errors and unscripted answers go out whole; the cut below is meant for scripted event streams.
  if (!scripted || turn.kind == ModelTurn::Kind::Error) return out;
  // The position just past the first blank line, so the first piece is exactly the opening event,
  // `message_start` or `response.created`. Both builders write their streams through `event`, so
  // the blank line is found.
  const size_t first = out.body.find("\n\n") + 2;
  return std::move(out).cut_at({first}).held_after_first_piece(held_);
}

}  // namespace qv::gateway::test
