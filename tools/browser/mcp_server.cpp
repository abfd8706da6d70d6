/*
 * Serves the browser tool to a client that sends JSON-RPC messages as lines on standard input and
 * reads the replies from standard output. The calling thread reads a line, parses it, dispatches
 * it and writes the reply before it takes the next, so requests are answered in order, one at a
 * time. The tool's coroutines run on an event loop in a second thread, and the serving thread
 * waits for their results. Helpers read the domain lists from the environment and build the JSON
 * that clients expect.
 */
#include "tools/browser/mcp_server.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "tools/browser/policy.hpp"
#include "tools/browser_tool.hpp"

namespace qv::tools::mcp_browser {

namespace asio = boost::asio;

namespace {

// Blank pieces are dropped: " a.com, ,b.com" gives "a.com" and "b.com". An unset variable, or one
// that is not valid UTF-8, gives an empty list.
std::vector<std::string> split_env_list(const char* name) {
  std::vector<std::string> out;
  const char* raw = std::getenv(name);
  if (!raw || !is_valid_utf8(raw)) return out;
  std::string_view rest(raw);
  while (true) {
    const size_t comma = rest.find(',');
    // Without a further comma the length is npos, and substr then takes all that is left.
    std::string_view piece = trim_unicode(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// One line of standard input without its line ending; none at the end of input.
Result<std::optional<std::string>> read_line(std::string& pending, bool& eof) {
  // One read may bring several lines or part of one. What follows the first newline stays in
  // pending for the next call, so the caller must pass the same pending and eof each time.
  for (;;) {
    const size_t nl = pending.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    // Text after the last newline still counts as a line; the call after that finds pending empty
    // and reports the end.
    if (eof) {
      if (pending.empty()) return std::optional<std::string>();
      std::string line = std::move(pending);
      pending.clear();
      return std::optional<std::string>(std::move(line));
    }
    char buffer[8192];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return fail("read standard input: {}", std::strerror(errno));
    }
    if (n == 0)
      eof = true;
    else
      pending.append(buffer, static_cast<size_t>(n));
  }
}

Status write_line(const std::string& text) {
  std::string line = text + "\n";
  // Standard output is usually block-buffered when it is a pipe. Without the flush a short reply
  // could stay in the buffer while the client waits for it.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
    return fail("write standard output: {}", std::strerror(errno));
  return {};
}

}  // namespace

Json ok_response(const Json& id, Json result) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

Json error_response(const Json& id, int64_t code, std::string_view message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::string(message);
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = std::move(error);
  return out;
}

Json tool_descriptor(const BrowserTool& tool) {
  Json out = Json::object();
  out["name"] = "browser";
  out["description"] = tool.description();
  out["inputSchema"] = tool.parameters_schema();
  return out;
}

std::optional<std::vector<std::string>> allowed_domains() {
  auto list = split_env_list("QUORVESSAN_WORLD_BROWSER_ALLOWED_DOMAINS");
  // No entries means no allowlist is configured, which the caller sees as none rather than as an
  // empty list.
  if (list.empty()) return std::nullopt;
  return list;
}

std::vector<std::string> denied_domains() {
  std::vector<std::string> out = {"localhost",           "127.0.0.1",        "paypal.com",   "stripe.com",
                                  "checkout.stripe.com", "wise.com",         "coinbase.com", "binance.com",
                                  "accounts.google.com", "appleid.apple.com"};
  // The environment can only add to the built-in entries, not remove them.
  for (auto& d : split_env_list("QUORVESSAN_WORLD_BROWSER_DENIED_DOMAINS")) out.push_back(std::move(d));
  return out;
}

Json mcp_config_json(std::string_view command, std::string_view profile_dir, std::string_view artifact_dir,
                     bool headless, bool no_sandbox) {
  Json env = Json::object();
  env["QUORVESSAN_WORLD_BROWSER_PROFILE_DIR"] = std::string(profile_dir);
  env["QUORVESSAN_WORLD_BROWSER_ARTIFACT_DIR"] = std::string(artifact_dir);
  // Headless is written either way, while the sandbox variable appears only when asked for.
  env["QUORVESSAN_WORLD_BROWSER_HEADLESS"] = headless ? "1" : "0";
  if (no_sandbox) env["QUORVESSAN_WORLD_BROWSER_NO_SANDBOX"] = "1";
  Json server = Json::object();
  server["command"] = std::string(command);
  server["args"] = Json::array({"mcp-browser"});
  server["env"] = std::move(env);
  Json servers = Json::object();
  servers["browser"] = std::move(server);
  Json out = Json::object();
  out["mcpServers"] = std::move(servers);
  return out;
}

namespace {

// The reply to one message, or none.
std::optional<Json> handle_request(const BrowserTool& tool, asio::io_context& ctx, const Json& message) {
  // JSON-RPC calls a message without an id a notification, and it gets no reply. It is dropped
  // before the method is looked at, so a tools/call without an id does not run the tool.
  if (!message.is_object() || !message.contains("id")) return std::nullopt;
  const Json& id = message["id"];
  const std::string method =
      message.contains("method") && message["method"].is_string() ? message["method"].get<std::string>() : "";
  if (method == "ping") return ok_response(id, Json::object());
  if (method == "initialize") {
    Json caps = Json::object();
    caps["tools"] = Json::object();
    Json info = Json::object();
    info["name"] = "quorvessan-world-browser";
    info["version"] = "0.1.0";
    Json result = Json::object();
    result["protocolVersion"] = "2024-11-05";
    result["capabilities"] = std::move(caps);
    result["serverInfo"] = std::move(info);
    return ok_response(id, std::move(result));
  }
  if (method == "tools/list") {
    Json result = Json::object();
    result["tools"] = Json::array({tool_descriptor(tool)});
    return ok_response(id, std::move(result));
  }
  // -32601 is JSON-RPC's code for an unknown method; -32602 below is the one for invalid
  // parameters.
  if (method != "tools/call") return error_response(id, -32601, "method not found: " + method);
  const Json params = message.contains("params") ? message["params"] : Json::object();
  const std::string name = params.is_object() && params.contains("name") && params["name"].is_string()
                               ? params["name"].get<std::string>()
                               : "";
  if (name != "browser") return error_response(id, -32602, "unknown tool: " + name);
  // The name matched, so params is known to be an object here.
  Json arguments = params.contains("arguments") ? params["arguments"] : Json::object();
  if (arguments.is_object() && arguments.contains("_policy")) {
    // Only whoever started this process sets the policy; a client's override never reaches the tool.
    json::erase_swap_last(arguments, "_policy");
    std::fputs("mcp-browser: stripped a model-supplied _policy override\n", stderr);
  }
  // Blocks until the coroutine finishes on the loop's thread. Called from that thread itself, it
  // would wait forever.
  auto outcome = asio::co_spawn(ctx, tool.execute(std::move(arguments)), asio::use_future).get();
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = outcome ? outcome->output : outcome.error().joined();
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  // A tool that fails still gives a successful JSON-RPC response, with the failure marked inside
  // the result. Error responses are kept for requests that could not be dispatched.
  result["isError"] = outcome ? outcome->is_error : true;
  return ok_response(id, std::move(result));
}

}  // namespace

Status serve() {
  // A reader that went away is a write error to report, not a signal that ends the process.
  ::signal(SIGPIPE, SIG_IGN);
  BrowserToolOptions options;
  options.allowed_domains = allowed_domains();
  options.denied_domains = denied_domains();
  if (const char* dir = std::getenv("QUORVESSAN_WORLD_BROWSER_ARTIFACT_DIR");
      dir && !trim_unicode(dir).empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    options.artifact_dir = std::filesystem::path(dir);
  }
  asio::io_context ctx;
  // Keeps run() from returning while the loop has nothing to do, as before the first call and
  // between calls.
  auto work = asio::make_work_guard(ctx);
  std::thread runner([&ctx] { ctx.run(); });
  auto tool = std::make_unique<BrowserTool>(std::move(options));

  Status status;
  std::string pending;
  bool eof = false;
  for (;;) {
    auto line = read_line(pending, eof);
    if (!line) {
      status = tl::unexpected(line.error());
      break;
    }
    // End of input: status is still success.
    if (!*line) break;
    if (!is_valid_utf8(**line)) {
      status = fail("read standard input: stream did not contain valid UTF-8");
      break;
    }
    std::string_view text = trim_unicode(**line);
    if (text.empty()) continue;
    // With exceptions turned off, text that is not JSON gives a discarded value; such a line is
    // skipped without a reply.
    Json message = Json::parse(text, nullptr, false);
    if (message.is_discarded()) continue;
    auto reply = handle_request(*tool, ctx, message);
    if (!reply) continue;
    if (auto written = write_line(browser::compact(*reply)); !written) {
      status = written;
      break;
    }
  }
  // Reached on errors too, and the order matters. The shutdown coroutine needs the loop running,
  // and the tool is destroyed while the loop still exists. Only when the guard is released can
  // run() return, so joining before that would never end.
  asio::co_spawn(ctx, tool->shutdown(), asio::use_future).get();
  tool.reset();
  work.reset();
  runner.join();
  return status;
}

}  // namespace qv::tools::mcp_browser
