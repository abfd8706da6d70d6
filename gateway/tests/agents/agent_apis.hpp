#pragma once
// Loopback stand-ins for the two model services the real coding-agent programs call: the Anthropic
// Messages API (what `claude` speaks) and the OpenAI Responses API (what `codex` speaks). Each plays
// a script of model turns in the services' own streamed wire format.
//
// The turn a request gets follows from the conversation it carries, not from how many requests came
// before: the n-th turn answers a conversation holding n tool results. A program that retries, or a
// session resumed after its program was killed, so gets the turn its conversation is at.
//
//   ModelApi api(ModelService::Messages, {ModelTurn::tool_use("Write", {{"file_path", "hello.txt"},
//   {"content", "hi"}}),
//                                         ModelTurn::say("Wrote it.\nTASK_STATUS: done")});
//   env ANTHROPIC_BASE_URL=api.base_url()

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_model_server.hpp"

namespace qv::gateway::test {

struct ModelTurn {
  enum class Kind { Text, ToolUse, Error };
  Kind kind = Kind::Text;
  std::string text;  // the answer's text; a tool call's text before it, when not empty
  std::string tool;  // the tool called
  // Its arguments; a string is a freeform tool's input (the Responses API's custom_tool_call, how
  // codex's JavaScript `exec` tool, its one way to run commands, is called).
  nlohmann::ordered_json input;
  int status = 200;        // an error's HTTP status
  std::string error_type;  // an error's type ("invalid_request_error")

  static ModelTurn say(std::string text);
  static ModelTurn tool_use(std::string tool, nlohmann::ordered_json input);
  static ModelTurn error(int status, std::string type, std::string message);
};

// Which service a fake speaks.
enum class ModelService {
  // POST /v1/messages (the program adds "?beta=true"), streamed as message_start,
  // content_block_start/delta/stop, message_delta, message_stop; errors as
  // {"type":"error","error":{"type":...,"message":...}} with their status.
  Messages,
  // POST /v1/responses, streamed as response.created, response.output_item.added, the item's
  // deltas (response.output_text.delta; a call's response.function_call_arguments.delta/.done or
  // response.custom_tool_call_input.delta/.done), response.output_item.done, response.completed; errors as
  // {"error":{"type":...,"message":...}} with their status. The program first asks to upgrade
  // GET /v1/responses to a WebSocket; that is refused, and it falls back to the streamed POST.
  Responses,
};

class ModelApi {
 public:
  // With a `marker`, the script plays only for conversations whose request holds that text (a task's
  // title, say); every other conversation (the start-up check, a heartbeat) is answered "OK.".
  ModelApi(ModelService service, std::vector<ModelTurn> script, std::string marker = {});
  ModelApi(const ModelApi&) = delete;
  ModelApi& operator=(const ModelApi&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const { return server_.base_url(); }
  // Every request, in order (method, path, headers, body).
  std::vector<qv::test::FakeRequest> requests() const { return server_.requests(); }
  // The requests that asked for a model turn; with a marker, only those of the scripted conversations.
  std::vector<qv::test::FakeRequest> turns_asked() const;
  // While held, a scripted answer stops after its first event; the program waits on the open stream.
  void hold(bool on) { held_->store(on); }
  // Replaces the script for the requests to come (the marker stays).
  void set_script(std::vector<ModelTurn> script);

 private:
  qv::test::ModelReply reply(const qv::test::FakeRequest& r);

  const ModelService service_;
  mutable std::mutex mutex_;
  std::vector<ModelTurn> script_;
  const std::string marker_;
  std::shared_ptr<std::atomic<bool>> held_ = std::make_shared<std::atomic<bool>>(false);
  // Last: its thread answers through the members above, and stops first.
  qv::test::FakeModelServer server_;
};

}  // namespace qv::gateway::test
