/*
 * Finds out at start-up whether the configured chat provider can answer, and reports the result to
 * the log and, for some failures, as help text on the given stream. The provider name decides the
 * path: one that maps to a command-line program gets a probe and then a real test prompt, while
 * any other is judged by where its key can be found, without a request being sent. The program
 * path passes its result on as an outcome whose empty detail means no reason is known, and the
 * reporting step fills that in. A stop request is tested after each awaited step of that path, so
 * a shutdown isn't reported as a broken provider.
 */
#include "gateway/src/startup/brain_check.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ostream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/logging.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "credentials/keyring.hpp"
#include "gateway/src/config/routing.hpp"
#include "gateway/src/engine/agent_cli_probe.hpp"
#include "gateway/src/engine/session_runner.hpp"
#include "gateway/src/vault/credential_resolver.hpp"
#include "gateway/src/vault/secret_store.hpp"
#include "tools/claude_permissions.hpp"
#include "tools/coding_agent.hpp"

namespace qv::gateway {
namespace {

// The most of the program's answer kept as the detail, and the most of its lines shown on the terminal.
constexpr size_t kDetailChars = 2000;
constexpr size_t kShownLines = 4;

constexpr const char* kClaudeDownloadPage = "https://docs.anthropic.com/en/docs/claude-code";

std::shared_ptr<spdlog::logger> brain_log() {
  // The logger is fetched on the first call and kept in a function-local static, so nothing is
  // looked up while static objects are being initialised.
  static const auto log = qv::logger("quorvessan_world");
  return log;
}

// Gives the form that names are compared and logged in: " Claude-Code " becomes "claude-code".
std::string normalised_provider(std::string_view provider) {
  return ascii_lower(trim_unicode(provider));
}

}  // namespace

// The match is on the whole normalised name, so "claude" alone yields nothing. An empty result
// sends check_configured_brain down the HTTP path.
std::optional<std::string> brain_program_for(std::string_view provider) {
  const std::string name = normalised_provider(provider);
  if (name == "codex") return "codex";
  if (name == "claude-code") return "claude";
  return std::nullopt;
}

boost::asio::awaitable<BrainOutcome> run_brain_check(std::string program, std::chrono::seconds limit,
                                                     std::stop_token stop) {
  // Both programs of the check carry the run marker: should this process die without ending them,
  // the next start ends them with the other leftovers of its HOME.
  const std::string marker = std::string(kAgentRunVariable) + "=" + std::string(kBrainCheckRunId);
  agent_cli_probe::ProbeOptions probing;
  probing.stop = stop;
  probing.extra_env = {marker};
  const CliStatus status = co_await agent_cli_probe::probe(program, std::move(probing));
  // Tested before the status is used: the probe shares this stop token, so after a stop its answer
  // may say nothing about whether the program is installed.
  if (stop.stop_requested()) co_return BrainOutcome{false, {}};
  if (!status.installed) co_return BrainOutcome{false, status.detail.value_or("")};
  auto args = agent_cli_probe::verify_invocation(program);
  if (!args) co_return BrainOutcome{false, fmt::format("Don't know how to verify `{}`.", program)};

  ProcessOptions run;
  // The path the probe found is preferred, so the test prompt goes to the program that was probed;
  // the bare name is the fallback.
  run.program = status.path.value_or(program);
  run.args = std::move(*args);
  run.env = agent_cli_probe::program_environment(program);
  // Has to follow the assignment above, which sets the whole environment and would discard a
  // marker added earlier.
  run.env->push_back(marker);
  run.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  // The token is moved away here, so `stop` must not be queried further down.
  run.stop = std::move(stop);
  // Only the first kDetailChars characters are ever used.
  run.capture_limit = 64 * 1024;
  auto result = co_await run_process(std::move(run));
  // No result means the run itself failed, unlike a program that ran and ended badly, which is
  // handled below. The last entry of the error chain is reported, or nothing if the chain is
  // empty.
  if (!result) {
    const auto& chain = result.error().chain();
    co_return BrainOutcome{false,
                           fmt::format("Failed to run `{}`: {}", program, chain.empty() ? "" : chain.back())};
  }
  if (result->end == ProcessEnd::TimedOut) {
    co_return BrainOutcome{false, fmt::format("`{}` did not answer within {}s.", program, limit.count())};
  }
  if (result->success()) co_return BrainOutcome{true, {}};
  // Any other way of ending, such as being stopped, leaves the detail empty; the caller stays
  // silent after a stop and otherwise supplies a general sentence.
  if (result->end != ProcessEnd::Exited && result->end != ProcessEnd::Signaled)
    co_return BrainOutcome{false, {}};

  // Error output is preferred, but when it holds nothing except white space the standard output is
  // used, so a reason printed there isn't lost.
  const std::string& said = trim_unicode(result->err).empty() ? result->out : result->err;
  std::string detail = agent_cli_probe::truncate(said, kDetailChars);
  // A silent failure still needs a reason: exit code 1 from codex gives "`codex` exited with 1."
  if (detail.empty()) {
    const std::string code =
        result->end == ProcessEnd::Exited ? std::to_string(result->exit_code) : result->status_text();
    detail = fmt::format("`{}` exited with {}.", program, code);
  }
  co_return BrainOutcome{false, std::move(detail)};
}

std::string brain_help_text(std::string_view provider, std::string_view program, std::string_view detail) {
  std::string text = "\n  ⚠  Quorvessan has no working brain yet.\n";
  text += fmt::format("     Provider `{}` needs the `{}` CLI, and it answered:\n", provider, program);
  std::string_view rest = trim_unicode(detail);
  for (size_t shown = 0; shown < kShownLines && !rest.empty(); ++shown) {
    const size_t end = rest.find('\n');
    // Without a newline `end` is npos and substr takes all that remains.
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    text += fmt::format("       {}\n", line);
    // Must leave before the next line: npos + 1 wraps to 0, which would remove nothing and print
    // the same line again.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  text += "\n";
  if (program == "claude") {
    text += fmt::format("     Fix: install it from {}, then run `claude login`.\n", kClaudeDownloadPage);
  } else {
    text += fmt::format("     Fix: install the `{}` CLI and sign in.\n", program);
  }
  text += "     Or run `quorvessan-world --onboard` to pick a different provider\n";
  text += "     (an API key, or a local model via Ollama).\n";
  text += "\n";
  return text;
}

std::string missing_key_help_text(std::string_view provider, std::string_view key_variable) {
  std::string text = "\n  ⚠  Quorvessan has no working brain yet.\n";
  text += fmt::format(
      "     Provider `{}` needs its key {}, which is neither in the environment nor in the\n"
      "     credential store, so chat will not answer.\n\n",
      provider, key_variable);
  // The store command takes the entry name derived from the variable, whereas the export line
  // takes the variable itself. describe_http_brain looks up the same derived entry.
  text +=
      fmt::format("     Fix: quorvessan-world credentials set {} -   (reads the key from standard input),\n",
                  credentials::llm_api_key_entry(key_variable));
  text += fmt::format("     or export {}=… before starting, or add it under Settings → Model providers.\n",
                      key_variable);
  text += "     Or run `quorvessan-world --onboard` to pick a different provider\n";
  text += "     (a local model via Ollama needs no key).\n";
  text += "\n";
  return text;
}

namespace {

// The default provider answers over HTTP: where chat goes, and with which key.
void describe_http_brain(const config::AppConfig& config, std::string_view provider, std::ostream& err) {
  // A provider named in [llm.providers] is reached at its own address with its own key, as chat reaches it.
  const auto chosen = config::resolve_llm_provider_from_config(config, config.llm_provider);
  // Key variable and address are taken from the same source, so a key is never paired with another
  // provider's address.
  const std::string key_variable = chosen ? chosen->api_key_env : config.llm_api_key_env;
  const std::string base_url = chosen ? chosen->base_url : config.llm_base_url;
  if (is_keyless_key_variable(key_variable)) {
    brain_log()->info("LLM: chat answers through provider={} at {} without a key (not checked at start-up)",
                      provider, base_url);
    return;
  }
  const CredentialResolver keys(process_secret_store());
  // Asked before the other key tests, so that a locked vault gets its own advice and not the
  // missing-key help.
  if (keys.llm_key_locked_in_vault(key_variable)) {
    brain_log()->warn(
        "the configured LLM's key is in the locked vault — chat will not answer until the vault is unlocked "
        "provider={} key={} fix={}",
        provider, key_variable, kLockedVaultKeyAdvice);
    return;
  }
  if (keys.llm_secret_configured(key_variable)) {
    brain_log()->info("LLM: chat answers through provider={} at {} with the key {}", provider, base_url,
                      key_variable);
    return;
  }
  // A key that is stored but does not open (a key file of another store put back, an entry changed
  // outside the gateway) is not a missing key: the store's own words say what to put back.
  const std::string entry = credentials::llm_api_key_entry(key_variable);
  const auto store = process_secret_store();
  // binary_search relies on the store listing its names in sorted order. If the listing fails,
  // this block is skipped and the key is reported as missing.
  if (auto names = store->keys(); names && std::binary_search(names->begin(), names->end(), entry)) {
    if (auto stored = store->get(entry); !stored) {
      brain_log()->warn(
          "the configured LLM's key is in the credential store but cannot be read — chat will not answer "
          "until it "
          "can provider={} key={} entry={} reason={}",
          provider, key_variable, entry, stored.error().message());
      return;
    }
  }
  brain_log()->warn(
      "the configured LLM has no key — chat will not answer until it has one provider={} key={} entry={}",
      provider, key_variable, entry);
  err << missing_key_help_text(provider, key_variable) << std::flush;
}

}  // namespace

bool warn_if_unattended_claude_blocked(const config::AppConfig& config, bool as_root) {
  const auto problem =
      tools::coding_agent::unattended_claude_problem(config.claude_root_permissions, as_root);
  // The program is looked for only once a permission problem is known; without an installed
  // `claude` there is nothing to warn about.
  if (!problem || !tools::coding_agent::locate_program("claude")) return false;
  brain_log()->warn("unattended claude runs will fail: {}", *problem);
  return true;
}

// `config` and `err` are held by reference across the awaits, so both must outlive the coroutine.
boost::asio::awaitable<void> check_configured_brain(const config::AppConfig& config,
                                                    std::chrono::seconds limit, std::ostream& err,
                                                    std::stop_token stop) {
  // Comes before the provider is considered, because unattended runs can use `claude` even when
  // chat goes over HTTP.
  warn_if_unattended_claude_blocked(config, tools::coding_agent::running_as_root());
  const std::string provider = normalised_provider(config.llm_provider);
  const auto program = brain_program_for(provider);
  if (!program) {
    describe_http_brain(config, provider, err);
    co_return;
  }

  BrainOutcome outcome = co_await run_brain_check(*program, limit, stop);
  if (stop.stop_requested()) co_return;
  if (outcome.ready) {
    brain_log()->info("LLM ready provider={} cli={}", provider, *program);
    co_return;
  }
  // Must precede the view taken below, which points into this string and would be invalidated by a
  // later assignment.
  if (outcome.detail.empty()) outcome.detail = fmt::format("`{}` did not answer.", *program);
  const std::string_view detail = trim_unicode(outcome.detail);
  // Quoted and escaped: the program's output must not pass for log lines of its own.
  brain_log()->warn(
      "the configured LLM is not usable — chat will not answer until it is fixed; check-ins try a local "
      "Ollama, then a canned summary provider={} cli={} detail={:?}",
      provider, *program, detail);
  err << brain_help_text(provider, *program, detail) << std::flush;
}

std::chrono::seconds brain_check_limit_from_environment() {
  const char* value = std::getenv(kBrainCheckLimitTestVariable);
  if (!value) return kBrainCheckLimit;
  const std::string_view text(value);
  long long seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text must be a non-negative number: "15" gives 15 seconds and "0" is accepted, while
  // "", "15s", "-1" and a number too large for long long fall back to the default.
  if (ec != std::errc{} || end != text.data() + text.size() || seconds < 0) return kBrainCheckLimit;
  return std::chrono::seconds(seconds);
}

}  // namespace qv::gateway
