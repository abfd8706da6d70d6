/*
 * Runs the first-time setup as a dialogue on the terminal and writes the gateway's configuration
 * file. The questions come in a fixed order because answers feed later ones: the preset fixes the
 * provider, the key variable's name fixes the store entry, and the vault choice shapes both the
 * file and the closing text. Secrets go to the credential store, the token file or the vault
 * during the dialogue, before build_toml() turns the remaining answers into text. The connectivity
 * check and the list of coding agents come last and just inform.
 */
#include "gateway/src/ops/wizard.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/http_wait.hpp"
#include "common/key_transport.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "credentials/vault.hpp"
#include "gateway/src/ops/llm_provider_probe.hpp"
#include "tools/coding_agent.hpp"

// Binds the answer of a question, or leaves `run` with the prompt's error.
#define QV_TRY_ASSIGN(name, expression)                                        \
  auto name##_result = (expression);                                           \
  if (!name##_result) return tl::unexpected(std::move(name##_result.error())); \
  auto name = std::move(*name##_result)

namespace qv::gateway::wizard {
namespace {

namespace fs = std::filesystem;

constexpr const char* kVersion = "0.1.0";
constexpr std::chrono::milliseconds kHttpTimeLimit{10'000};
// The embedded database every new gateway starts with: it needs no server and no login.
constexpr const char* kDatabaseUrl = "surrealkv://~/.quorvessan-world/db";
constexpr const char* kDatabaseNamespace = "quorvessan-world";
constexpr const char* kDatabaseName = "main";
// Where the gateway keeps its token (in the data folder, whatever the configuration file's path):
// the file the first sign-in and the start-up hint name.
constexpr const char* kTokenFile = "~/.quorvessan-world/gateway_auth_token";
constexpr const char* kVaultPrincipalVariable = "QUORVESSAN_WORLD_AGENT_VAULT_PRINCIPAL";

// One line of the provider menu with the answers it implies. needs_key makes run() ask for the
// address, variable name, key and model; the other texts are starting values for the
// configuration.
struct Preset {
  const char* item;
  const char* provider;
  const char* base_url;
  const char* api_key_env;
  const char* model;
  bool needs_key;
};

// run() shows the items in this order and uses the chosen index to come back here, so the position
// identifies an entry; two of them share the provider name "openai".
const std::array<Preset, 6> kPresets = {{
    {"Claude Code \u2014 your Claude subscription via the `claude` CLI (no API key)", "claude-code",
     "claude-code://", "CLAUDE_CODE_CLI", "opus", false},
    {"Codex \u2014 your ChatGPT subscription via the `codex` CLI (no API key)", "codex", "codex://",
     "CODEX_CLI", "", false},
    {"Ollama (local, no API key)", "ollama", "http://localhost:11434", "OLLAMA_API_KEY", "llama3.2", false},
    // With its version segment: the gateway's Messages client appends "/messages" to the base.
    {"Anthropic API (Claude, with an API key)", "anthropic", "https://api.anthropic.com/v1",
     "ANTHROPIC_API_KEY", "claude-sonnet-4", true},
    {"OpenAI API (or OpenRouter, Azure OpenAI)", "openai", "https://api.openai.com/v1", "OPENAI_API_KEY",
     "gpt-4o", true},
    {"Other (OpenAI-compatible API)", "openai", "https://api.openai.com/v1", "OPENAI_API_KEY", "gpt-4o",
     true},
}};

// Writes by length, so the text needs no closing NUL and a percent sign has no meaning. The flush
// puts it on the screen before the next prompt appears.
void say(std::FILE* err, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), err);
  std::fflush(err);
}

// A TOML basic string: quotes and backslashes escaped, and control characters as \uXXXX, so that
// whatever was typed stays one valid value.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\u{:04X}", byte);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string key_line(std::string_view key, std::string_view text) {
  return fmt::format("{} = {}\n", key, toml_string(text));
}

// Counts characters instead of bytes by skipping UTF-8 continuation bytes (10xxxxxx): the
// box-drawing side of the banner is three bytes and counts as one. Each character is taken to be
// one cell wide.
std::size_t columns(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The frame is 60 columns wide: a corner, 58 strokes and a corner. The middle is padded to 57, and
// two spaces with the right side make up the other 3; a title longer than 57 would push that side
// out.
std::string banner() {
  std::string middle = fmt::format("\u2551  Quorvessan \u2014 Onboarding Wizard  v{}", kVersion);
  while (columns(middle) < 57) middle += ' ';
  return "\u2554" + repeat("\u2550", 58) + "\u2557\n" + middle + "  \u2551\n" + "\u255a" +
         repeat("\u2550", 58) + "\u255d\n";
}

Result<HttpResponse> send_blocking(HttpClient& http, HttpRequest request) {
  HttpLimits limits;
  limits.total_timeout = kHttpTimeLimit;
  limits.connect_timeout = kHttpTimeLimit;
  // The wizard is synchronous: each call is run to its end on an event loop of its own.
  return send_and_wait(http, std::move(request), std::move(limits));
}

// Lets a path that begins with a slash be appended without doubling it: three trailing slashes go
// as one does, and an empty text stays empty.
std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

Error caused(std::string message, Error cause) {
  cause.context(std::move(message));
  return cause;
}

Error system_caused(std::string message, int code) {
  return caused(std::move(message), Error(std::strerror(code)));
}

// Folders under the data folder hold the vault and the configuration: only their owner may enter.
Status make_folders(const fs::path& folder) {
  return config::make_private_folders(folder.string());
}

// The editor runs on the terminal the wizard runs on; whether it starts and how it ends do not matter.
void edit_file(const std::string& path, const config::EnvLookup& env) {
  std::string editor = "nano";
  // Only the first word of EDITOR is used: "vim -n" runs vim without its option. An unset or blank
  // variable leaves nano.
  if (auto configured = env("EDITOR")) {
    const std::string_view trimmed = trim_ascii(*configured);
    if (!trimmed.empty()) editor = std::string(trimmed.substr(0, trimmed.find_first_of(" \t\n")));
  }
  std::string program = editor;
  // posix_spawn does not search PATH, so a bare name is looked up here; one with a slash is taken
  // as a path.
  if (editor.find('/') == std::string::npos) {
    auto found = which_cli(editor, env);
    if (!found) return;
    program = *found;
  }
  std::vector<std::string> environment =
      scrubbed_environment({"LC_*", "COLORTERM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_*", "EDITOR", "VISUAL"});
  std::vector<char*> envp;
  // The pointers refer into the strings of `environment`, which must stay alive and unchanged
  // until the spawn; the null entry marks the end of the list.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {editor.data(), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return;
  int status = 0;
  // A signal can interrupt the wait; without another try the wizard would go on while the editor
  // still holds the terminal.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link counts even when its target is missing. An
  // entry that cannot be examined counts as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

// The store in words a person recognises, from its backend name.
std::string store_words(std::string_view backend) {
  if (backend == "file") return "the encrypted file store (~/.quorvessan-world/secrets)";
  if (backend == "vault") return "the vault";
  return "the desktop keyring";
}

// Why `url` is not one http(s) address; nothing when it is. The input starts out holding the preset
// address, so an address typed without clearing it lands after it.
std::optional<std::string> url_problem(std::string_view url) {
  // Lower-cased just to compare the scheme; the rest is cut from the original text. The length of
  // the scheme found, 7 or 8, is where it starts.
  const std::string lower = ascii_lower(url);
  std::size_t scheme = 0;
  if (lower.starts_with("http://")) {
    scheme = 7;
  } else if (lower.starts_with("https://")) {
    scheme = 8;
  } else {
    return "it does not start with http:// or https://";
  }
  const std::string_view rest = url.substr(scheme);
  // An address typed behind the preset still begins with a proper scheme; the second "://" in the
  // rest is what gives it away.
  if (rest.find("://") != std::string_view::npos) return "it holds a second address after the first";
  if (rest.empty() || rest.front() == '/') return "it names no host";
  if (rest.find_first_of(" \t") != std::string_view::npos) return "it holds a blank";
  return std::nullopt;
}

// Asks for a base URL until the answer is one address; the preset is offered each time.
Result<std::string> ask_base_url(ops::Prompter& ask, std::FILE* err, std::string_view question,
                                 std::string_view preset) {
  // Leaves with an accepted address, trimmed of surrounding white space, or with the prompt's own
  // error; a rejected answer is explained and asked again without limit.
  for (;;) {
    QV_TRY_ASSIGN(typed, ask.input(question, preset));
    std::string url(trim_ascii(typed));
    auto problem = url_problem(url);
    if (!problem) return url;
    say(err, fmt::format("  \u2717 \"{}\" is not one address: {}. The answer starts out holding the address "
                         "shown; clear it (backspace) before typing another.\n",
                         url, *problem));
  }
}

}  // namespace

// Writes the tables in a fixed order. In TOML a key belongs to the nearest table header above it,
// so a new line has to go under its own header. Texts from the answers pass through key_line(),
// which quotes and escapes them.
std::string build_toml(const TomlAnswers& a) {
  std::string out;
  out +=
      "# Quorvessan config \u2014 generated by onboarding wizard. No key, token or password is kept here.\n";
  // The port is also returned by run() as a literal; the two have to agree.
  out += "\n[gateway]\nport = 18800\n";
  out += key_line("bind", "127.0.0.1");
  if (a.token_stored) {
    out += "# The gateway token chosen in the wizard is in ~/.quorvessan-world/gateway_auth_token (0600).\n";
    out += "# GATEWAY_AUTH_TOKEN in the environment overrides it; a token is never kept in this file.\n";
  }
  out += "\n[agents.defaults]\n";
  out += key_line("model", a.model);
  out += "max_concurrent = 4\n";
  out += "\n[agents.defaults.subagents]\nmax_concurrent = 8\n";
  out += "\n[memory]\n";
  out += key_line("backend", "surreal");
  out += key_line("surreal_url", a.database_url);
  out += key_line("surreal_ns", a.database_namespace);
  out += key_line("surreal_db", a.database_name);
  out += "vector_search = true\n";
  out += "\n[plugins]\nwasm_sandbox = true\n";
  out += "\n[credentials]\n";
  // The vault is named only together with its path; a backend of "vault" without one falls back to
  // "auto".
  if (a.credentials_backend == "vault" && a.vault_path) {
    out += key_line("backend", "vault");
    out += key_line("vault_path", *a.vault_path);
  } else {
    out += key_line("backend", "auto");
  }
  out += "\n[telemetry]\n";
  out += key_line("log_level", "info");
  out += "\n[llm]\n";
  out += key_line("provider", a.provider);
  out += key_line("base_url", a.base_url);
  out += key_line("api_key_env", a.api_key_env);
  return out;
}

// Tries the PATH folders from left to right and gives the first regular file of that name. For
// "/a::/b" it looks in /a, skips the empty part and looks in /b; finding no further colon it then
// gives up. Without PATH nothing is found.
std::optional<std::string> which_cli(std::string_view program, const config::EnvLookup& env) {
  auto path = env("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      const fs::path candidate = fs::path(std::string(dir)) / std::string(program);
      // The error_code form keeps a folder that cannot be read from throwing; it counts as a miss.
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return candidate.string();
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

Result<std::vector<std::string>> fetch_ollama_models(HttpClient& http, std::string_view base_url) {
  llm_provider_probe::ProbeLimits limits;
  limits.timeout = kHttpTimeLimit;
  return run_to_end(llm_provider_probe::fetch_model_ids(http, std::string(base_url), "", "OLLAMA_API_KEY",
                                                        std::move(limits)));
}

// Tells whether the chosen provider looks usable. For the two command-line providers it just looks
// for the program on PATH and sends nothing; Ollama is asked for its model list, and the others
// for a tiny chat answer.
bool test_llm(HttpClient& http, std::string_view base_url, std::string_view api_key,
              std::string_view provider, std::string_view model, const config::EnvLookup& env) {
  if (provider == "codex") return which_cli("codex", env).has_value();
  if (provider == "claude-code") return which_cli("claude", env).has_value();
  const std::string base = without_trailing_slashes(base_url);
  HttpRequest request;
  if (provider == "ollama") {
    request.url = base + "/api/tags";
    auto answer = send_blocking(http, std::move(request));
    return answer && answer->ok();
  }
  request.method = "POST";
  request.url = base + "/chat/completions";
  // A key never travels in clear to another machine.
  if (!attach_key(request, "Authorization", "Bearer ", api_key)) return false;
  request.headers.emplace_back("Content-Type", "application/json");
  Json body = Json::object();
  body["model"] = std::string(model);
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", "Hi"}}});
  body["max_tokens"] = 2;
  // A typed model name may hold bytes that are not valid UTF-8; they are replaced, where the
  // default handler would throw.
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto answer = send_blocking(http, std::move(request));
  return answer && (answer->ok() || answer->status == 401);
}

void report_coding_agents(std::FILE* err) {
  say(err, "\nCoding agents on this machine...\n");
  bool any = false;
  for (const char* name : {"claude", "codex", "opencode", "cursor-agent"}) {
    auto found = tools::coding_agent::locate_program(name);
    if (!found) {
      say(err, fmt::format("  \u00b7 {} \u2014 not installed\n", name));
      continue;
    }
    any = true;
    ProcessOptions options;
    options.program = found->string();
    options.args = {"--version"};
    options.timeout = kHttpTimeLimit;
    auto run = run_process_blocking(std::move(options));
    // An agent that is found but fails to answer, or answers with nothing, is still listed, by its
    // path instead of a version.
    const std::string version = run && run->success() ? std::string(trim_ascii(run->out)) : std::string();
    if (!version.empty()) {
      say(err, fmt::format("  \u2713 {} \u2014 {}\n", name, version));
    } else {
      say(err, fmt::format("  \u2713 {} \u2014 found at {}\n", name, found->string()));
    }
  }
  say(err, any ? "  \u2192 Sign-in is checked separately, from Settings \u2192 Coding agents.\n"
               : "  \u2192 Install one (e.g. the `claude` CLI) to run work on this machine.\n");
}

// Returns the chosen values once the configuration is written; a declined start and a failed
// prompt or save come back as errors. Key, token and vault are saved while the questions go on,
// and nothing is rolled back when a later step fails, so a second run meets what the first one
// left.
Result<WizardResult> run(const std::string& config_path, WizardContext& context) {
  auto& ask = context.prompts;
  auto* err = context.err;
  const auto& env = context.env;

  say(err, "\r\x1b[2J\r\x1b[H");
  say(err, banner());
  const std::string store = store_words(context.keyring.backend_name());
  say(err, fmt::format("\nThis wizard will create a config file and keep secrets in\n"
                       "{}. No secrets are written to the config file.\n\n",
                       store));

  QV_TRY_ASSIGN(go_on, ask.confirm("Continue?", true));
  if (!go_on) return fail("Onboarding cancelled.");

  std::vector<std::string> items;
  for (const auto& p : kPresets) items.emplace_back(p.item);
  QV_TRY_ASSIGN(chosen, ask.select("Choose LLM provider", items, 0));
  const Preset& preset = kPresets.at(chosen);
  // The provider stays fixed from here on; the other three are copies that the questions below may
  // overwrite.
  const std::string provider = preset.provider;
  std::string base_url = preset.base_url;
  std::string api_key_env = preset.api_key_env;
  std::string model = preset.model;

  // Chat answers only through the provider chosen here: without its program it cannot answer.
  if (provider == "claude-code" && !which_cli("claude", env)) {
    say(err,
        "  \u26a0 `claude` CLI not found on PATH \u2014 install it "
        "(https://claude.com/product/claude-code);\n"
        "    until then chat cannot answer (the start-up log says so).\n");
  }
  if (provider == "codex" && !which_cli("codex", env)) {
    say(err, "  \u26a0 `codex` CLI not found on PATH \u2014 install it; until then chat cannot answer.\n");
  }

  std::string api_key;
  if (preset.needs_key) {
    QV_TRY_ASSIGN(entered_base, ask_base_url(ask, err, "LLM API base URL", base_url));
    base_url = std::move(entered_base);
    QV_TRY_ASSIGN(entered_env, ask.input("Environment variable name for API key", api_key_env));
    api_key_env = std::move(entered_env);
    QV_TRY_ASSIGN(entered_key, ask.password(fmt::format("API key (kept in {})", store)));
    api_key = std::move(entered_key);
    // Under the entry the gateway reads for this provider's key variable.
    const std::string entry = credentials::llm_api_key_entry(api_key_env);
    // Stored before it is tried out: the check at the end uses the copy in api_key and does not
    // undo the storing when it fails.
    if (auto stored = context.keyring.set(entry, credentials::SecretString(api_key)); !stored) {
      return tl::unexpected(
          caused(fmt::format("Store LLM API key in the {} credential store", context.keyring.backend_name()),
                 std::move(stored.error())));
    }
    say(err, fmt::format("  \u2192 Stored in the {} credential store as '{}'\n",
                         context.keyring.backend_name(), entry));
  } else if (provider == "ollama") {
    QV_TRY_ASSIGN(entered_base, ask_base_url(ask, err, "Ollama base URL", "http://localhost:11434"));
    base_url = std::move(entered_base);
  }

  // Codex matches none of the cases below and keeps the preset's empty model.
  if (provider == "claude-code") {
    const std::vector<std::string> claude_models = {"opus (strongest)", "sonnet (faster)", "haiku (fastest)"};
    QV_TRY_ASSIGN(picked, ask.select("Claude model", claude_models, 0));
    // Runs parallel to the menu above: the index picked there selects the name written to the
    // file, so both lists need the same order.
    model = std::array<const char*, 3>{"opus", "sonnet", "haiku"}.at(picked);
  } else if (provider == "ollama") {
    auto listed = fetch_ollama_models(context.http, base_url);
    if (listed && !listed->empty()) {
      std::vector<std::string> choices = *listed;
      choices.emplace_back("Other (type model name)");
      QV_TRY_ASSIGN(picked, ask.select("Default agent model (from Ollama)", choices, 0));
      // The extra choice is the last one: with two models there are three choices, and index 2
      // asks for a name while 0 and 1 are taken from the list.
      if (picked + 1 == choices.size()) {
        QV_TRY_ASSIGN(typed, ask.input("Model name", "llama3.2"));
        model = std::move(typed);
      } else {
        model = choices.at(picked);
      }
    } else {
      say(err, "  (Ollama not reachable or no models; enter model name)\n");
      QV_TRY_ASSIGN(typed, ask.input("Default agent model", "llama3.2"));
      model = std::move(typed);
    }
  } else if (preset.needs_key) {
    QV_TRY_ASSIGN(typed, ask.input("Default agent model", model));
    model = std::move(typed);
  }

  say(err, "\n");
  // The gateway token goes where the first sign-in and the start-up hint look for it: the token file
  // of the data folder, which a gateway on 127.0.0.1 (what the wizard writes) reads.
  const std::string token_file = config::expand_tilde(kTokenFile, env);
  bool token_stored = false;
  QV_TRY_ASSIGN(want_token,
                ask.confirm("Choose the gateway's Bearer token now? (otherwise the first start makes "
                            "one)",
                            true));
  if (want_token) {
    QV_TRY_ASSIGN(token, ask.password("Gateway auth token (Bearer)"));
    if (auto made = make_folders(fs::path(token_file).parent_path()); !made) {
      return tl::unexpected(caused("Create the data folder", std::move(made.error())));
    }
    // Trimmed, so that a blank pasted along with the token does not become part of it; mode 0600
    // leaves reading and writing to the owner.
    if (auto written = write_file_atomic(token_file, std::string(trim_ascii(token)), {.mode = 0600});
        !written) {
      return tl::unexpected(
          system_caused(fmt::format("Write the gateway token to {}", token_file), written.error().code));
    }
    say(err, fmt::format("  \u2192 Written to {} (only you may read it)\n", token_file));
    token_stored = true;
    // One kept in the store would be taken instead of the file: the token chosen now is the one.
    if (context.keyring.get(kGatewayTokenEntry)) {
      // A failure here ends the run although the file is written, since the older token would
      // still win over it.
      if (auto removed = context.keyring.remove(kGatewayTokenEntry); !removed) {
        return tl::unexpected(
            caused(fmt::format("Remove the older gateway token '{}' from {}, which the gateway "
                               "would take instead of the file",
                               kGatewayTokenEntry, store),
                   std::move(removed.error())));
      }
      say(err,
          fmt::format("  \u2192 The older token kept in {} as '{}' is removed: the gateway would take it "
                      "instead\n",
                      store, kGatewayTokenEntry));
    }
  }

  std::string credentials_backend = "auto";
  std::optional<std::string> vault_path;
  std::string principal;
  // Stays empty when the variable is unset or blank, and an empty name rules the vault out below.
  if (auto named = env(kVaultPrincipalVariable)) principal = std::string(trim_ascii(*named));
  // Said before the choice: on a service nobody is there to unlock it after a restart.
  say(err,
      "  A vault keeps the gateway's secrets under a master password, and it is locked after every\n"
      "  restart of the gateway and after 15 minutes without use until someone unlocks it (the\n"
      "  dashboard's Vault page): meanwhile the model key kept there cannot be read and chat does not\n"
      "  answer. The file store needs no unlocking.\n");
  QV_TRY_ASSIGN(
      want_vault,
      ask.confirm(fmt::format("Use a vault with a master password (passkey) for credentials? (Secrets from "
                              "this run stay in {}; vault can be used after next run.)",
                              store),
                  false));
  if (want_vault && principal.empty()) {
    // `backend = "vault"` is the vault of the account this variable names where the gateway starts:
    // without it no secret could be saved or read, so the store stays the one in use.
    say(err,
        fmt::format("  The vault that keeps the gateway's secrets is the one of the account {0} names,\n"
                    "  and it is not set here, so secrets stay in {1}. To use a vault, run the wizard again\n"
                    "  with it set, as the gateway will be started (the operator's own account, the gateway\n"
                    "  token's and the one claimed at the first sign-in, is `bearer`):\n"
                    "    {0}=bearer quorvessan-world --onboard\n",
                    kVaultPrincipalVariable, store));
  } else if (want_vault) {
    // Beside the vault API's vaults, never ~/.quorvessan-world/vault (the workspaces' mirror).
    const std::string path = context.vault_file.empty()
                                 ? config::expand_tilde("~/.quorvessan-world/vaults/gateway_vault.json", env)
                                 : context.vault_file;
    // An existing vault is used as it is: no password is asked, nothing is initialised and no
    // recovery code is shown.
    if (exists(path)) {
      say(err, fmt::format("  \u2192 Vault already exists at {}\n", path));
    } else {
      std::string master;
      // Both entries are asked again after a mismatch, so the vault is created with a password
      // typed the same way twice.
      for (;;) {
        QV_TRY_ASSIGN(first, ask.password("Vault master password"));
        QV_TRY_ASSIGN(second, ask.password("Confirm master password"));
        if (first == second) {
          master = std::move(first);
          break;
        }
        say(err, "Passwords do not match\n");
      }
      if (auto made = make_folders(fs::path(path).parent_path()); !made) {
        return tl::unexpected(caused("Create vault directory", std::move(made.error())));
      }
      credentials::Vault vault{fs::path(path)};
      auto recovery = vault.init(master);
      if (!recovery) return tl::unexpected(caused("Initialize vault", std::move(recovery.error())));
      say(err, fmt::format("  \u2192 Vault created at {}\n", path));
      // The code is kept nowhere else: without it a forgotten master password loses the vault.
      say(err, fmt::format("  Recovery code (shown only now; keep it somewhere safe, it unlocks the vault\n"
                           "  if the master password is lost): {}\n",
                           *recovery));
    }
    // Reached for a new and for an existing vault alike; from here the file names the vault and
    // the closing text exports the account variable.
    credentials_backend = "vault";
    vault_path = path;
    say(err, fmt::format("  The gateway keeps its secrets in this vault when it starts with {}={}\n"
                         "  set (also in a service's environment file), while the vault is unlocked (the\n"
                         "  dashboard's Vault page, signed in as that account).\n",
                         kVaultPrincipalVariable, principal));
    // A key was typed only for a preset that needs one, and it needs no move when the store in use
    // is already the vault.
    if (context.keyring.backend_name() != "vault" && preset.needs_key) {
      say(err,
          fmt::format("  The model key entered above is in the {0} store; with the vault chosen the gateway "
                      "reads it from the vault. Move it with\n"
                      "  {1}={2} quorvessan-world credentials migrate --from {0} --to vault\n",
                      context.keyring.backend_name(), kVaultPrincipalVariable, principal));
    }
  }

  say(err, "\n");
  QV_TRY_ASSIGN(want_persona, ask.confirm("Create a default persona (SOUL.md) and edit it now?", false));
  if (want_persona) {
    const std::string folder = config::expand_tilde("~/.quorvessan-world/workspace/default", env);
    if (auto made = make_folders(folder); !made) {
      return tl::unexpected(caused("Create workspace dir", std::move(made.error())));
    }
    const std::string file = fmt::format("{}/SOUL.md", folder);
    // A persona already there keeps its content and is just opened in the editor.
    if (!exists(file)) {
      auto written = write_file_atomic(file, "# Agent persona\n\nYou are a helpful assistant.\n",
                                       {.mode = 0644, .create_only = true});
      if (!written) return tl::unexpected(system_caused("Write SOUL.md", written.error().code));
    }
    edit_file(file, env);
    say(err, fmt::format("  \u2192 Persona at {}\n", file));
  }

  // Filled by position, in the order TomlAnswers declares its members. Several neighbours are
  // texts, so two swapped ones would compile and end up under each other's keys.
  TomlAnswers answers{
      provider,   base_url,     api_key_env,        model,        token_stored, credentials_backend,
      vault_path, kDatabaseUrl, kDatabaseNamespace, kDatabaseName};
  const std::string text = build_toml(answers);
  const fs::path config_file(config_path);
  (void)make_folders(config_file.has_parent_path() ? config_file.parent_path() : fs::path("."));
  // A failure to make the folder was passed over above and shows up here as the failed write.
  if (auto written = write_file_atomic(config_file, text, {.mode = 0600}); !written) {
    return tl::unexpected(system_caused("Write quorvessan_world.toml", written.error().code));
  }

  say(err, fmt::format("\n  \u2192 Wrote config to {}\n\nTesting connectivity...\n", config_path));
  // Runs after the file is written, so a failed check leaves the setup in place and just prints a
  // line.
  const bool reachable = test_llm(context.http, base_url, api_key, provider, model, env);
  say(err,
      reachable ? "  \u2713 LLM API reachable\n" : "  \u2717 LLM API check failed (wrong URL or key?)\n");

  report_coding_agents(err);

  std::string summary = "\n" + repeat("\u2550", 59) + "\n  Setup complete. Start the gateway:\n\n";
  // Three cases: with a vault the key still has to get there, without one the text names its store
  // entry, and a preset that needs no key gets no sentence.
  if (preset.needs_key && credentials_backend == "vault") {
    summary += fmt::format(
        "  The gateway reads the model key from the vault ({0}) once it is there (see above),\n"
        "  while the vault is unlocked; a set {0} takes its place.\n\n",
        api_key_env);
  } else if (preset.needs_key) {
    summary += fmt::format(
        "  The gateway reads the model key from the credential store ({}); a set {}\n"
        "  takes its place.\n\n",
        credentials::llm_api_key_entry(api_key_env), api_key_env);
  }
  if (token_stored) {
    summary += fmt::format("  The gateway token (the first sign-in asks for it) is in {}:\n", token_file);
  } else {
    summary += fmt::format(
        "  The first start makes the gateway token (the first sign-in asks for it) in {}:\n", token_file);
  }
  summary += fmt::format("    T=$(cat {})\n", token_file);
  summary += "  (API requests send it as `Authorization: Bearer $T`.)\n";
  // A gateway that uses the vault needs the account variable in its environment, so the export
  // goes before the start command.
  if (credentials_backend == "vault")
    summary += fmt::format("\n    export {}={}", kVaultPrincipalVariable, principal);
  summary += fmt::format("\n    quorvessan-world --config {} start\n\n", config_path);
  summary += "  To start it at boot, with its log in the journal: docs/running-as-a-service.md\n";
  summary += repeat("\u2550", 59) + "\n";
  say(err, summary);

  // Filled by position like the answers above, with the port that build_toml() writes as its last
  // value.
  return WizardResult{config_path,  provider,           base_url,      api_key_env, model,
                      kDatabaseUrl, kDatabaseNamespace, kDatabaseName, 18800};
}

}  // namespace qv::gateway::wizard

// Sources are compiled in batches: the macro ends with this file.
#undef QV_TRY_ASSIGN
