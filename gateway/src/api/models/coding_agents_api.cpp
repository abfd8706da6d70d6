/*
 * Answers two host-only routes about the coding-agent programs: one returns the probe results for
 * all kinds, the other runs a single kind with a test prompt. A test request passes from the
 * path's kind, checked against agent_cli_probe::kKinds, into verify(), which probes first and
 * starts a process only if the program is installed. What goes wrong inside verify() comes back as
 * an ordinary answer with a detail text, and ok is set only after a successful exit.
 */
#include "gateway/src/api/models/coding_agents_api.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "common/process.hpp"
#include "common/unicode.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/engine/agent_cli_probe.hpp"

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

constexpr std::chrono::seconds kTestTimeout{90};
constexpr size_t kTestOutputChars = 2000;
// More than kTestOutputChars characters can take; a chatty program gets no more memory than this.
constexpr size_t kTestCapture = 1024 * 1024;

awaitable<Response> list_coding_agents(const ServerState&, const WorkspaceCtx&) {
  co_return json_ok(co_await agent_cli_probe::probe_all());
}

awaitable<CliVerification> verify(const std::string& kind) {
  CliVerification v;
  v.kind = kind;
  const CliStatus status = co_await agent_cli_probe::probe(kind);
  if (!status.installed) {
    v.detail = status.detail;
    co_return v;
  }
  auto args = agent_cli_probe::verify_invocation(kind);
  if (!args) {
    v.detail = fmt::format("Don't know how to verify `{}`.", kind);
    co_return v;
  }
  ProcessOptions run;
  // A probe that gives no path leaves the bare kind as the program, for example `codex`.
  run.program = status.path.value_or(kind);
  run.args = std::move(*args);
  run.env = agent_cli_probe::program_environment(kind);
  run.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTestTimeout);
  run.capture_limit = kTestCapture;
  auto ran = co_await run_process(std::move(run));
  if (!ran) {
    const auto& chain = ran.error().chain();
    v.detail = fmt::format("Failed to run `{}`: {}", kind,
                           chain.empty() ? std::string("unknown error") : chain.back());
    co_return v;
  }
  // Asked before success(), so that both kinds of timeout get their own message.
  if (ran->end == ProcessEnd::TimedOut || ran->end == ProcessEnd::IdleTimedOut) {
    v.detail = fmt::format("`{}` did not answer within {}s.", kind, kTestTimeout.count());
    co_return v;
  }
  if (ran->success()) {
    v.ok = true;
    v.output = agent_cli_probe::truncate(ran->out, kTestOutputChars);
    co_return v;
  }
  // Stderr is preferred, but if it holds only whitespace stdout is shown instead; when the chosen
  // text is empty too, the exit status becomes the detail.
  std::string detail =
      agent_cli_probe::truncate(trim_unicode(ran->err).empty() ? ran->out : ran->err, kTestOutputChars);
  if (detail.empty()) detail = fmt::format("`{}` exited with {}.", kind, ran->status_text());
  v.detail = std::move(detail);
  co_return v;
}

awaitable<Response> test_coding_agent(const ServerState&, Request& req, const WorkspaceCtx&) {
  auto kind = path_value(req, "kind");
  if (!kind) co_return std::move(kind.error());
  const auto& kinds = agent_cli_probe::kKinds;
  // The kind may end up as the program to run, so nothing outside the known list reaches verify().
  if (std::find(kinds.begin(), kinds.end(), *kind) == kinds.end()) {
    co_return error_response(400, "kind must be one of claude, codex, opencode or cursor-agent");
  }
  co_return json_ok(co_await verify(*kind));
}

}  // namespace

void register_coding_agents_routes(ApiRouter& api, const ServerState& state) {
  // The coroutine keeps a reference to the captured state, so the stored handler must outlive the
  // requests it starts.
  WorkspaceHandler list = [state](Request&, const WorkspaceCtx& ctx) {
    return list_coding_agents(state, ctx);
  };
  WorkspaceHandler test = [state](Request& req, const WorkspaceCtx& ctx) {
    return test_coding_agent(state, req, ctx);
  };
  api.get("/api/integrations/coding-agents", Access::Host, std::move(list));
  api.post("/api/integrations/coding-agents/{kind}/test", Access::Host, std::move(test));
}

}  // namespace qv::gateway::api
