/*
 * Finds an agent program, builds its command line and environment, and runs it in a checked folder
 * on behalf of a tool call. A call passes its checks in order: arguments, kind, prompt, folder,
 * approval. Only then is the folder opened, the command built from it and the process started.
 * Malformed calls fail the Result itself, while refusals and failed runs come back as error
 * results with a text to read. The command line, the approval rule and the environment each branch
 * on the kind, so a new kind has to be considered in all three.
 */
#include "tools/coding_agent.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "llm/cli_program.hpp"
#include "llm/codex_cli.hpp"
#include "tools/host_process.hpp"

namespace qv::tools {

namespace coding_agent {

std::optional<std::filesystem::path> locate_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::error_code ec;
    // With the error code overload an unreadable or missing path counts as not found instead of
    // throwing.
    if (std::filesystem::is_regular_file(std::filesystem::path(name), ec)) return std::filesystem::path(name);
    return std::nullopt;
  }
  // The home folder comes before the system folders here: a user's own install of an agent program
  // is the one they sign in to.
  llm::CliSearch search;
  // An unset PATH leaves the search's own default in place; the fixed folders below are added
  // either way.
  if (const char* path = std::getenv("PATH")) search.path = path;
  if (const char* home = std::getenv("HOME")) {
    search.fixed_dirs.push_back(std::filesystem::path(home) / ".local/bin");
  }
  search.fixed_dirs.push_back("/usr/local/bin");
  search.fixed_dirs.push_back("/opt/homebrew/bin");
  return llm::locate_cli_program(name, search);
}

std::string resolve_program(std::string_view name) {
  // A name with '/' is returned without checking that it exists, so a wrong path shows up when the
  // start fails.
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (auto found = locate_program(name)) return lossy_utf8(found->string());
  return std::string(name);
}

// Branches on the exact kind; the program to start is resolved from the same text. `root` and
// `as_root` matter to claude alone and `own_git_dir` to codex alone. The only error comes from
// claude's permission arguments.
Result<Invocation> build_invocation(std::string_view kind, std::string_view prompt,
                                    const ClaudeRootPermissions& root, bool as_root, bool own_git_dir) {
  Invocation inv{resolve_program(kind), {}, std::nullopt};
  if (kind == "codex") {
    // "-" makes `codex exec` read the prompt from standard input.
    inv.args = {"exec"};
    // The program takes its service's address only from its configuration.
    for (auto& arg : llm::codex_base_url_args(llm::codex_environment())) inv.args.push_back(std::move(arg));
    // "--approve-for-me" brings the workspace-write sandbox with it; the program refuses a
    // "--sandbox" beside it ("cannot be used with"), so the sandbox is not named here.
    inv.args.emplace_back("--approve-for-me");
    // Relative, the program resolves it against the folder it was started in, the one judged; a
    // path that does not exist would make the sandbox refuse every command, hence only when there.
    if (own_git_dir) {
      for (const char* arg : {"--add-dir", ".git"}) inv.args.emplace_back(arg);
    }
    // Stays the last argument, after all options, and belongs with the standard input set below:
    // without that text the program would have no prompt to read.
    inv.args.emplace_back("-");
    inv.stdin_text = std::string(prompt);
  } else if (kind == "claude") {
    auto permission = unattended_claude_permission_args(root, as_root);
    if (!permission) return fail(std::move(permission.error()));
    inv.args = {"-p"};
    inv.args.insert(inv.args.end(), permission->begin(), permission->end());
    inv.stdin_text = std::string(prompt);
  } else if (kind == "opencode") {
    // After "--" a prompt such as "--help me refactor" is taken as text and not as an option.
    inv.args = {"run", "--", std::string(prompt)};
  } else if (kind == "cursor-agent") {
    inv.args = {"-p", "--", std::string(prompt)};
  } else {
    inv.args = {std::string(prompt)};
  }
  return inv;
}

bool has_own_git_dir(const FileDescriptor& folder) {
  struct stat st {};
  // Looks the name up relative to the open descriptor, so the answer is about that very folder
  // even if its path has since been renamed. Without AT_SYMLINK_NOFOLLOW a link to a folder would
  // pass as a folder; a missing ".git" makes the call fail and gives false.
  return ::fstatat(folder.get(), ".git", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Depends on the kind alone: claude counts even as root, where its command line carries a
// permission mode instead. Keep it in step with the flags set in `build_invocation`.
bool skips_permission_checks(std::string_view kind) {
  return kind == "claude" || kind == "codex";
}

std::vector<std::string> program_environment(std::string_view kind) {
  if (kind == "claude") return scrubbed_environment({"CLAUDE_*", "ANTHROPIC_*"});
  // The same environment that `build_invocation` takes the service address arguments from, so the
  // two agree.
  if (kind == "codex") return llm::codex_environment();
  if (kind == "opencode") return scrubbed_environment({"OPENCODE_*"});
  if (kind == "cursor-agent") return scrubbed_environment({"CURSOR_*"});
  return scrubbed_environment();
}

ToolResult policy_error(std::string_view code, std::string_view message) {
  return policy_denied(code, message);
}

}  // namespace coding_agent

namespace {

// Nothing is returned for a missing, negative, fractional or non-number value, and the caller then
// uses its default: -5, 30.5 and "30" are all ignored without an error. Zero is a valid value and
// is passed on.
std::optional<uint64_t> requested_timeout(const Json& arguments) {
  const auto it = arguments.find("timeout_secs");
  if (it == arguments.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // A non-negative number can also be stored as signed, for example when the arguments were built
  // in code from an int, so this case is accepted too.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

}  // namespace

CodingAgentTool::CodingAgentTool(CodingAgentToolConfig config) : config_(std::move(config)) {}

std::string CodingAgentTool::name() const {
  return "coding_agent";
}

std::string CodingAgentTool::description() const {
  return "Delegate a coding task to an external coding agent CLI (opencode, claude, cursor-agent) running in "
         "a "
         "project directory. Returns the agent's final output.";
}

Json CodingAgentTool::parameters_schema() const {
  Json kind = Json::object();
  kind["type"] = "string";
  kind["enum"] = Json::array({"opencode", "claude", "cursor-agent"});
  kind["description"] = "Which coding agent CLI to invoke";
  Json prompt = Json::object();
  prompt["type"] = "string";
  prompt["description"] = "The instruction to give the coding agent";
  Json cwd = Json::object();
  cwd["type"] = "string";
  cwd["description"] = "Project directory to run in. Defaults to the tool's working_dir.";
  Json timeout = Json::object();
  timeout["type"] = "integer";
  timeout["description"] = "Timeout in seconds (default 600, max 1800)";
  Json properties = Json::object();
  properties["kind"] = std::move(kind);
  properties["prompt"] = std::move(prompt);
  properties["cwd"] = std::move(cwd);
  properties["timeout_secs"] = std::move(timeout);
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // These are the two arguments `execute` refuses to go without; the others have fallbacks from
  // the configuration.
  schema["required"] = Json::array({"kind", "prompt"});
  return schema;
}

boost::asio::awaitable<Result<ToolResult>> CodingAgentTool::execute(Json arguments) const {
  if (!arguments.is_object()) co_return fail("coding_agent missing required `kind`");
  const auto kind_it = arguments.find("kind");
  if (kind_it == arguments.end() || !kind_it->is_string())
    co_return fail("coding_agent missing required `kind`");
  const auto prompt_it = arguments.find("prompt");
  if (prompt_it == arguments.end() || !prompt_it->is_string()) {
    co_return fail("coding_agent missing required `prompt`");
  }
  const std::string kind = kind_it->get<std::string>();
  const std::string prompt = prompt_it->get<std::string>();

  // Checked before the folder is touched, so a refused kind causes no file system work.
  if (std::find(config_.allowed_kinds.begin(), config_.allowed_kinds.end(), kind) ==
      config_.allowed_kinds.end()) {
    co_return coding_agent::policy_error("CODING_AGENT_KIND_NOT_ALLOWED",
                                         fmt::format("kind '{}' is not allowed", kind));
  }
  // Trimming serves this test only; the program receives the prompt with its surrounding
  // whitespace intact.
  if (trim_unicode(prompt).empty())
    co_return ToolResult{.tool_call_id = {}, .output = "Empty prompt", .is_error = true};

  const auto cwd_it = arguments.find("cwd");
  // A "cwd" that is not a string is treated like a missing one and falls back to the configured
  // folder.
  const std::string requested_dir =
      cwd_it != arguments.end() && cwd_it->is_string() ? cwd_it->get<std::string>() : config_.working_dir;
  auto dir = canonical_directory(requested_dir);
  if (!dir) co_return coding_agent::policy_error("CODING_AGENT_CWD_INVALID", dir.error());
  if (!config_.allowed_cwd_roots.empty()) {
    // Roots are resolved anew on each call, by the same function as the folder, so links on either
    // side do not distort the comparison. A root that cannot be resolved admits nothing; if that
    // holds for all of them, the call is refused.
    const bool inside = std::any_of(config_.allowed_cwd_roots.begin(), config_.allowed_cwd_roots.end(),
                                    [&](const std::string& root) {
                                      auto resolved = canonical_directory(root);
                                      return resolved && path_within(*dir, *resolved);
                                    });
    if (!inside) {
      co_return coding_agent::policy_error("CODING_AGENT_CWD_NOT_ALLOWED",
                                           fmt::format("cwd '{}' is outside allowed roots", dir->string()));
    }
  }
  if (coding_agent::skips_permission_checks(kind) && !config_.allow_permission_bypass) {
    co_return coding_agent::policy_error(
        "CODING_AGENT_PERMISSION_BYPASS_NEEDS_HUMAN_APPROVAL",
        fmt::format("kind '{}' runs without its own permission checks; a person must approve this run",
                    kind));
  }

  // The cap applies to the default as well. With the standard configuration, no value gives 600,
  // 5000 gives 1800 and 90 stays 90.
  const uint64_t timeout =
      std::min(requested_timeout(arguments).value_or(config_.default_timeout_secs), config_.max_timeout_secs);
  // The program starts in the folder judged above, opened now: a link swapped in afterwards leads
  // nowhere.
  auto opened = open_folder_exactly(*dir);
  if (!opened) co_return coding_agent::policy_error("CODING_AGENT_CWD_INVALID", opened.error().joined());
  // The ".git" test uses the descriptor the run will start in, so it must come before that
  // descriptor is moved into the options.
  auto built = coding_agent::build_invocation(kind, prompt, config_.claude_root_permissions,
                                              coding_agent::running_as_root(),
                                              coding_agent::has_own_git_dir(**opened));
  if (!built) co_return ToolResult{.tool_call_id = {}, .output = built.error().joined(), .is_error = true};
  coding_agent::Invocation& inv = *built;
  // Copied because the program name is moved away below and the message about a failed start still
  // needs it.
  const std::string program = inv.program;
  ProcessOptions run;
  run.program = std::move(inv.program);
  run.args = std::move(inv.args);
  run.stdin_bytes = std::move(inv.stdin_text);
  run.env = coding_agent::program_environment(kind);
  run.cwd_dir = std::move(*opened);
  // Seconds are capped by configuration, but a huge value must not overflow the clock.
  run.timeout = std::chrono::seconds(std::min<uint64_t>(timeout, uint64_t{1} << 30));
  run.stop = config_.stop;
  run.sealed.emplace();
  auto finished = co_await run_process(std::move(run));
  if (!finished) {
    const auto& chain = finished.error().chain();
    // Only the last entry of the error chain goes into the message.
    const std::string why = chain.empty() ? std::string("unknown error") : chain.back();
    co_return ToolResult{.tool_call_id = {},
                         .output = fmt::format("Failed to spawn '{}': {}", program, why),
                         .is_error = true};
  }
  // A stop or a timeout is answered before the output is looked at, so whatever the program had
  // printed by then is not returned.
  if (finished->end == ProcessEnd::Cancelled) {
    co_return ToolResult{.tool_call_id = {}, .output = "Coding agent was stopped", .is_error = true};
  }
  if (finished->end == ProcessEnd::TimedOut || finished->end == ProcessEnd::IdleTimedOut) {
    co_return ToolResult{.tool_call_id = {},
                         .output = fmt::format("Coding agent timed out after {}s", timeout),
                         .is_error = true};
  }
  // A run that ended unsuccessfully still returns its output, marked as an error, so the caller
  // can read what went wrong.
  co_return ToolResult{.tool_call_id = {},
                       .output = combined_output(finished->out, finished->err),
                       .is_error = !finished->success()};
}

}  // namespace qv::tools
