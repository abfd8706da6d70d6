#include "tools/system_tool.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/process.hpp"
#include "common/unicode.hpp"
#include "llm/cli_program.hpp"

namespace qv::tools {

namespace {

// Desktop helpers answer at once or not at all; a hung one must not hold the agent for ever.
constexpr std::chrono::seconds kProgramTimeout{30};

struct Answer {
  std::string text;
  bool failed = false;
};

Answer refused(std::string text) {
  return Answer{std::move(text), true};
}

Answer unavailable(std::string_view action, std::string_view why) {
  return refused(fmt::format("{} unavailable: {}", action, why));
}

// A parameter that is missing or not a string counts as absent.
std::optional<std::string> string_param(const Json* params, const char* key) {
  if (!params) return std::nullopt;
  const auto it = params->find(key);
  if (it == params->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A program on PATH, as this process sees it; nothing when PATH lacks it.
std::optional<std::string> on_path(std::string_view name) {
  llm::CliSearch search;
  if (const char* path = std::getenv("PATH")) search.path = path;
  if (auto found = llm::locate_cli_program(name, search)) return found->string();
  return std::nullopt;
}

bool wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display && *display;
}

struct ClipboardProgram {
  std::string name;
  std::string path;
  std::vector<std::string> args;
};

// The clipboard program of this session: the Wayland one in a Wayland session, else xclip; the
// other kind only when the preferred one is missing.
std::optional<ClipboardProgram> clipboard_program(bool write) {
  ClipboardProgram wayland{write ? "wl-copy" : "wl-paste", {}, {}};
  if (!write) wayland.args = {"--no-newline"};
  ClipboardProgram x11{"xclip", {}, {"-selection", "clipboard", write ? "-i" : "-o"}};
  std::vector<ClipboardProgram*> order = {&x11, &wayland};
  if (wayland_session()) std::swap(order[0], order[1]);
  for (ClipboardProgram* candidate : order) {
    if (auto path = on_path(candidate->name)) {
      candidate->path = *path;
      return std::move(*candidate);
    }
  }
  return std::nullopt;
}

ProcessOptions desktop_run(std::string program, std::vector<std::string> args) {
  ProcessOptions run;
  run.program = std::move(program);
  run.args = std::move(args);
  run.env =
      scrubbed_environment({"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_*", "DBUS_SESSION_BUS_ADDRESS"});
  run.timeout = kProgramTimeout;
  return run;
}

// What a failed program said, then how it ended.
std::string failure_text(std::string_view said, const ProcessResult& r) {
  const std::string how = r.end == ProcessEnd::TimedOut
                              ? fmt::format("timed out after {}s", kProgramTimeout.count())
                              : r.status_text();
  return fmt::format("{} ({})", trim_unicode(said), how);
}

boost::asio::awaitable<Answer> send_notification(const Json* params) {
  const std::string title = string_param(params, "title").value_or("Quorvessan");
  const std::string body = string_param(params, "body").value_or("");
  auto program = on_path("notify-send");
  if (!program) co_return unavailable("notification.send", "notify-send not found");
  // "--" keeps a title or body that starts with '-' from being read as an option.
  std::vector<std::string> args = {"--", title, body};
  ProcessOptions run = desktop_run(*program, std::move(args));
  auto done = co_await run_process(std::move(run));
  if (!done) co_return refused(fmt::format("notify-send failed: {}", done.error().joined()));
  if (done->success()) co_return Answer{.text = "OK", .failed = false};
  co_return refused(failure_text(done->out + done->err, *done));
}

boost::asio::awaitable<Answer> read_clipboard() {
  auto program = clipboard_program(false);
  if (!program) co_return unavailable("clipboard.read", "no clipboard program (wl-paste, xclip) found");
  ProcessOptions run = desktop_run(program->path, program->args);
  auto done = co_await run_process(std::move(run));
  if (!done) co_return refused(fmt::format("{} failed: {}", program->name, done.error().joined()));
  if (done->success()) co_return Answer{done->out + done->err, false};
  co_return refused(failure_text(done->out + done->err, *done));
}

boost::asio::awaitable<Answer> write_clipboard(std::string text) {
  auto program = clipboard_program(true);
  if (!program) co_return unavailable("clipboard.write", "no clipboard program (wl-copy, xclip) found");
  ProcessOptions run = desktop_run(program->path, program->args);
  run.stdin_bytes = std::move(text);
  // xclip and wl-copy stay in the background to hand the text to whoever pastes it.
  run.contained = false;
  auto done = co_await run_process(std::move(run));
  if (!done) co_return refused(fmt::format("{} spawn failed: {}", program->name, done.error().joined()));
  if (done->success()) co_return Answer{.text = "OK", .failed = false};
  co_return refused(failure_text(done->err, *done));
}

}  // namespace

SystemTool::SystemTool(SystemToolConfig config) : config_(std::move(config)) {}

std::string SystemTool::name() const {
  return "system";
}

std::string SystemTool::description() const {
  return "macOS: calendar list/add, reminders list/add, notification.send, clipboard read/write (gated by "
         "deny "
         "list)";
}

Json SystemTool::parameters_schema() const {
  Json action = Json::object();
  action["type"] = "string";
  action["enum"] = Json::array({"calendar.list", "calendar.add", "reminders.list", "reminders.add",
                                "notification.send", "clipboard.read", "clipboard.write"});
  Json properties = Json::object();
  properties["action"] = std::move(action);
  properties["params"] = Json{{"type", "object"}};
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = Json::array({"action"});
  return schema;
}

boost::asio::awaitable<Result<ToolResult>> SystemTool::execute(Json arguments) const {
  const auto action_it = arguments.is_object() ? arguments.find("action") : arguments.end();
  if (!arguments.is_object() || action_it == arguments.end() || !action_it->is_string()) {
    co_return fail("system tool missing `action`");
  }
  const std::string action = action_it->get<std::string>();
  for (const auto& denied : config_.denied_actions) {
    if (!denied.empty() && action.starts_with(denied)) {
      co_return ToolResult{
          .tool_call_id = {}, .output = fmt::format("Action denied by policy: {}", action), .is_error = true};
    }
  }
  const auto params_it = arguments.find("params");
  const Json* params = params_it != arguments.end() && params_it->is_object() ? &*params_it : nullptr;

  Answer answer;
  if (action == "calendar.list" || action == "reminders.list") {
    answer = unavailable(action, "no calendar or reminders service on this host");
  } else if (action == "calendar.add" || action == "reminders.add") {
    if (string_param(params, "title").value_or("").empty()) {
      answer = refused(action + " requires params.title");
    } else {
      answer = unavailable(action, "no calendar or reminders service on this host");
    }
  } else if (action == "notification.send") {
    answer = co_await send_notification(params);
  } else if (action == "clipboard.read") {
    answer = co_await read_clipboard();
  } else if (action == "clipboard.write") {
    std::string text = string_param(params, "text").value_or("");
    if (text.empty()) {
      answer = refused("clipboard.write requires params.text");
    } else {
      answer = co_await write_clipboard(std::move(text));
    }
  } else {
    answer = refused("Unknown action: " + action);
  }
  co_return ToolResult{
      .tool_call_id = {}, .output = std::string(trim_unicode(answer.text)), .is_error = answer.failed};
}

}  // namespace qv::tools
