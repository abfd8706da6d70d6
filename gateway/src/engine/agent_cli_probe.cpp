/*
 * Locates agent programs, asks them for their version in a child process and folds whatever
 * happens into a CliStatus. probe fills one record step by step, and probe_all runs four probes
 * concurrently and gathers their records. Kinds are matched by exact, case-sensitive comparison in
 * separate if-chains, so a new kind needs its own branch in verify_invocation and
 * credentials_likely besides its entry in kKinds. The functions share no mutable state.
 */
#include "gateway/src/engine/agent_cli_probe.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/process.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "llm/codex_cli.hpp"
#include "tools/coding_agent.hpp"

namespace qv::gateway::agent_cli_probe {
namespace {

namespace fs = std::filesystem;

// The error_code overload turns a lookup error, such as a folder that may not be read, into false
// instead of an exception.
bool exists_under(const fs::path& home, const char* relative) {
  std::error_code ec;
  return fs::exists(home / relative, ec);
}

// Stricter than exists_under: a plain file of that name does not count.
bool folder_under(const fs::path& home, const char* relative) {
  std::error_code ec;
  return fs::is_directory(home / relative, ec);
}

}  // namespace

boost::asio::awaitable<CliStatus> probe(std::string kind, ProbeOptions options) {
  CliStatus status;
  status.kind = kind;
  const auto found = tools::coding_agent::locate_program(kind);
  if (!found) {
    status.detail = fmt::format("`{}` was not found on PATH or in the usual install locations.", kind);
    co_return status;
  }
  status.installed = true;
  // Only the reported path goes through lossy_utf8; the program is started from the unconverted
  // string.
  status.path = lossy_utf8(found->string());
  status.credentials_likely = credentials_likely(kind);

  ProcessOptions run;
  run.program = found->string();
  run.args = {"--version"};
  run.env = program_environment(kind);
  // The dereference relies on run.env having been assigned just above. Extra entries go after the
  // base ones, and none is replaced here.
  for (auto& entry : options.extra_env) run.env->push_back(std::move(entry));
  run.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kVersionTimeout);
  run.stop = std::move(options.stop);
  // A version is one short line; a program that floods its output gets no more memory than that.
  run.capture_limit = 64 * 1024;
  auto result = co_await run_process(std::move(run));
  // A version printed by a program that then ended unsuccessfully is ignored.
  if (result && result->success()) {
    const std::string_view version = trim_unicode(result->out);
    if (!version.empty()) status.version = std::string(version);
  }
  // Covers a failed run and a blank answer alike; installed stays true in both cases.
  if (!status.version)
    status.detail = fmt::format("`{}` is installed but did not respond to --version.", kind);
  co_return status;
}

boost::asio::awaitable<std::vector<CliStatus>> probe_all() {
  using namespace boost::asio::experimental::awaitable_operators;
  static_assert(kKinds.size() == 4, "probe_all starts one probe per known kind");
  // Built before the co_await: g++ 12 may destroy the temporaries of a co_await expression twice.
  auto all = probe(std::string(kKinds[0])) && probe(std::string(kKinds[1])) &&
             probe(std::string(kKinds[2])) && probe(std::string(kKinds[3]));
  // Chained && operators yield one flat tuple in operand order, which keeps the results in kKinds
  // order.
  auto [a, b, c, d] = co_await std::move(all);
  co_return std::vector<CliStatus>{std::move(a), std::move(b), std::move(c), std::move(d)};
}

std::optional<std::vector<std::string>> verify_invocation(std::string_view kind) {
  const std::string prompt(kTestPrompt);
  // A test leaves no transcript of its own behind.
  if (kind == "claude")
    return std::vector<std::string>{"-p", "--max-turns", "1", "--no-session-persistence", prompt};
  if (kind == "codex") {
    std::vector<std::string> args{"exec"};
    // The program takes its service's address only from its configuration.
    for (auto& arg : llm::codex_base_url_args(tools::coding_agent::program_environment("codex")))
      args.push_back(std::move(arg));
    // These options follow the address arguments, and the prompt is added after them as the last
    // argument.
    for (const char* arg : {"--json", "--ephemeral", "--sandbox", "read-only", "--skip-git-repo-check"})
      args.emplace_back(arg);
    args.push_back(prompt);
    return args;
  }
  if (kind == "opencode") return std::vector<std::string>{"run", prompt};
  if (kind == "cursor-agent") return std::vector<std::string>{"-p", prompt};
  return std::nullopt;
}

bool credentials_likely(std::string_view kind) {
  const char* home_env = std::getenv("HOME");
  if (!home_env) return false;
  const fs::path home(home_env);
  if (kind == "claude") return exists_under(home, ".claude.json") || folder_under(home, ".claude");
  if (kind == "codex") return exists_under(home, ".codex/auth.json") || folder_under(home, ".codex");
  if (kind == "opencode")
    return folder_under(home, ".config/opencode") || folder_under(home, ".local/share/opencode");
  if (kind == "cursor-agent") return folder_under(home, ".cursor");
  return false;
}

std::vector<std::string> program_environment(std::string_view kind) {
  return tools::coding_agent::program_environment(kind);
}

std::string truncate(std::string_view text, size_t max_chars) {
  const std::string_view trimmed = trim_unicode(text);
  const auto chars = utf8_chars(trimmed);
  if (chars.size() <= max_chars) return std::string(trimmed);
  // Without the zero case the unsigned subtraction would wrap to a huge index. As chars has more
  // than max_chars entries, chars[keep] exists: "abcdef" with a limit of 4 keeps 3 characters and
  // becomes "abc…".
  const size_t keep = max_chars == 0 ? 0 : max_chars - 1;
  return std::string(trimmed.substr(0, chars[keep].offset)) + "…";
}

}  // namespace qv::gateway::agent_cli_probe
