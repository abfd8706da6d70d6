/*
 * Judges a loaded configuration by its meaning and sorts what it finds into warnings and refusals.
 * The entry point runs one check after another over the file, which knows keys and line numbers,
 * and the folded record, which holds the values. Each check only appends messages, so one run
 * reports the problems of several settings together, and acting on them is left to the caller.
 * Folder settings share one path: the home folder is expanded, the result must be absolute, and
 * then it is tested as written and with its links followed.
 */
#include "gateway/src/config/setting_checks.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/text.hpp"
#include "gateway/src/config/host_access.hpp"

namespace qv::gateway::config {
namespace {

namespace fs = std::filesystem;

// Lexical normalization keeps a trailing slash as an empty last component, so "/srv/a/" would
// differ from "/srv/a"; the parent step drops it. The root folder has no relative part and stays
// as it is.
fs::path normal(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (n.has_relative_path() && n.filename().empty()) n = n.parent_path();
  return n;
}

// Whether `p` is `root` or lies below it (both absolute and normal).
bool within(const fs::path& p, const fs::path& root) {
  // Compares whole components, not characters: "/srv/ab" is not within "/srv/a", though the text
  // starts the same. A path counts as within itself, so callers that treat equality differently
  // test for it first.
  auto step = p.begin();
  for (const auto& part : root) {
    if (step == p.end() || *step != part) return false;
    ++step;
  }
  return true;
}

// "~" alone gives the home folder with a trailing slash, which normal() later removes; "~/x" drops
// two characters and appends "x". Without a known home the text is returned unchanged, and callers
// then find it relative and refuse it.
std::string expand_home(std::string text, const std::optional<std::string>& home) {
  if (home && (text == "~" || text.starts_with("~/"))) {
    return (fs::path(*home) / text.substr(std::min<std::size_t>(text.size(), 2))).string();
  }
  return text;
}

// The home folders of the password file's other accounts (not the root folder, not `own`): a
// folder holding one would let the assistant into another person's files.
std::vector<fs::path> other_homes(const std::optional<fs::path>& own) {
  std::vector<fs::path> out = {fs::path("/home")};
  std::ifstream passwd("/etc/passwd");
  std::string line;
  while (std::getline(passwd, line)) {
    // name:password:uid:gid:gecos:home:shell
    std::size_t at = 0;
    // Each round moves past one colon, so after five `at` stands on the home field: in
    // "a:x:1:2::/srv/a:/bin/sh" it goes 2, 4, 6, 8, 9. A line with fewer than five colons ends at
    // npos and is skipped.
    for (int field = 0; field < 5 && at != std::string::npos; ++field) {
      at = line.find(':', at);
      if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) continue;
    const fs::path dir = normal(fs::path(line.substr(at, line.find(':', at) - at)));
    // A home that equals or encloses the user's own is left out, or folders around the user's own
    // home would be reported as someone else's. Accounts with "/" as home are dropped too.
    if (!dir.is_absolute() || dir == dir.root_path() || (own && (dir == *own || within(*own, dir)))) continue;
    out.push_back(dir);
  }
  return out;
}

// Why the assistant may not be given `folder` to write in, judged as written and as its links lead.
std::optional<std::string> harmful_write_root(const fs::path& folder,
                                              const std::optional<std::string>& home) {
  // Links are followed because a harmless name can lead to a harmful place, such as "/srv/notes"
  // linking to "/etc". The weak form accepts a folder that does not exist yet. If resolving fails,
  // only the written spelling is judged.
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(folder, ec);
  std::vector<fs::path> spellings = {normal(folder)};
  if (!ec && normal(resolved) != spellings.front()) spellings.push_back(normal(resolved));
  const std::optional<fs::path> own_home =
      home ? std::optional<fs::path>(normal(fs::path(*home))) : std::nullopt;
  for (const fs::path& p : spellings) {
    // The order of these tests picks the reason given. Equality with the home folder comes before
    // "holds the home folder", which is also true of the home itself, and the data folder comes
    // before the hidden folders, since its own name starts with a dot.
    if (p == p.root_path()) return "it is the root folder";
    if (own_home) {
      const fs::path& h = *own_home;
      if (p == h) return "it is the home folder itself";
      if (within(h, p)) return "it holds the home folder";
      if (within(p, h / ".quorvessan-world")) return "it is in the gateway's own data folder";
      // Stepping over as many components as the home has reaches the first one below it: for home
      // "/srv/u" and "/srv/u/.ssh/x" that is ".ssh". The step stays in range because p == h has
      // already returned. Dots deeper down, as in "/srv/u/a/.b", do not count here.
      if (within(p, h) &&
          std::next(p.begin(), std::distance(h.begin(), h.end()))->native().starts_with('.')) {
        return "it is a hidden folder of the home folder";
      }
    }
    // A home in a system folder (/root for root) keeps its own folders usable.
    const bool in_own_home = own_home && within(p, *own_home) && *own_home != own_home->root_path();
    for (std::string_view system : kSystemFolders) {
      if (within(p, fs::path(system)) && !in_own_home) return "it is a system folder";
    }
    if (!in_own_home) {
      for (const fs::path& other : other_homes(own_home)) {
        // The arguments run the other way from the system folder test: the candidate is refused
        // for enclosing another home, not for lying inside one.
        if (within(other, p)) return fmt::format("it holds other people's home folders ({})", other.string());
      }
    }
  }
  return std::nullopt;
}

// The folder of an embedded database URL ("surrealkv://", "rocksdb://" or "file://", any case);
// nothing for a server or the in-memory database.
std::optional<std::string> embedded_folder(std::string_view url) {
  // Only the scheme is matched in lower case; the folder is cut from the original text, so its
  // capital letters survive.
  const std::string lower = ascii_lower(url);
  for (std::string_view scheme : {"surrealkv://", "rocksdb://", "file://"}) {
    if (lower.starts_with(scheme)) return std::string(url.substr(scheme.size()));
  }
  return std::nullopt;
}

// Matches the end of the name, so "bot_token" counts while "max_tokens" and "api_key_env" do not.
// "token" must stand alone or follow an underscore.
bool is_secret_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower == "token" || lower.ends_with("_token") || lower.ends_with("api_key") ||
         lower.ends_with("apikey") || lower.ends_with("secret") || lower.ends_with("password");
}

// Where the secret written at `path` belongs instead.
std::string secret_home(std::string_view path, std::string_view name, const AppConfig& config) {
  // Returns the advice that completes the refusal's sentence. API keys are tested first, so one
  // under "memory." still gets the model key advice; any other secret there is taken for the
  // database password.
  const std::string lower = ascii_lower(name);
  if (lower.ends_with("api_key") || lower.ends_with("apikey")) {
    std::string variable = config.llm_api_key_env;
    constexpr std::string_view kProviders = "llm.providers.";
    if (path.starts_with(kProviders)) {
      const std::string_view rest = path.substr(kProviders.size());
      // Cuts at the last dot, so for "llm.providers.alpha.api_key" the provider looked up is
      // "alpha", and a provider name that itself contains dots stays whole. An unconfigured
      // provider keeps the variable of the default settings.
      if (auto it = config.llm_providers.find(std::string(rest.substr(0, rest.rfind('.'))));
          it != config.llm_providers.end()) {
        variable = it->second.api_key_env;
      }
    }
    // The credential entry of a model key is "llm.api_key.<variable>".
    return fmt::format(
        "keep the key in the credential store with `quorvessan-world credentials set llm.api_key.{} -` (it "
        "reads "
        "the key from standard input), or in the environment variable {}",
        variable, variable);
  }
  if (path.starts_with("memory.")) {
    return "keep the database password in the environment variable SURREAL_PASS, or in the credential store "
           "with `quorvessan-world credentials set quorvessan_world.database.password -`";
  }
  if (lower == "token" || lower.ends_with("_token")) {
    return "keep the gateway token in the credential store with `quorvessan-world credentials set "
           "quorvessan_world.gateway.auth_token -`, or in the environment variable GATEWAY_AUTH_TOKEN";
  }
  return "keep it in the credential store (`quorvessan-world credentials set <entry> -`) or in the "
         "environment, "
         "where the setting that needs it reads it";
}

void check_unknown(const FileConfig& file, const AppConfig& config, std::vector<std::string>& warnings,
                   std::vector<std::string>& refused) {
  for (const UnknownKey& u : file.unknown) {
    const std::string_view path = u.path;
    const auto dot = path.rfind('.');
    const std::string_view name = dot == std::string_view::npos ? path : path.substr(dot + 1);
    const std::string line = fmt::format(" at line {}", u.at.line);
    // Runs before the within_unknown test, so a secret inside an unknown table is refused even
    // though the table gets its own warning. The message names the key and line but leaves the
    // value out, so the secret is not repeated. A value that is no string gets only the ordinary
    // warning.
    if (u.is_string && is_secret_name(name)) {
      refused.push_back(
          fmt::format("`{}`{} is refused: secrets are never kept in the configuration file, which whoever "
                      "can read it can "
                      "read, and which is copied with it. Remove the line and {}.",
                      path, line, secret_home(path, name, config)));
      continue;
    }
    if (u.within_unknown) continue;  // the unknown table around it is named
    if (path == "memory.db_path") {
      warnings.push_back(fmt::format(
          "`memory.db_path`{} is not read: the database's place is `memory.surreal_url`; remove the line",
          line));
    } else if (u.is_table) {
      warnings.push_back(fmt::format(
          "Unknown table `{}`{}: nothing reads it or the keys in it; check its spelling", path, line));
    } else {
      warnings.push_back(fmt::format("Unknown key `{}`{}: nothing reads it; check its spelling", path, line));
    }
  }
}

void check_write_roots(const FileConfig& file, const AppConfig& config,
                       const std::optional<std::string>& home, std::vector<std::string>& refused) {
  struct Root {
    const std::optional<std::string>& value;
    std::string_view key;
    std::string_view usual;
  };
  for (const Root& root : {Root{config.notes_root, "gateway.notes_root", "~/Desktop"},
                           Root{config.projects_root, "gateway.projects_root", "~/Quorvessan"}}) {
    // An unset root is not judged. The empty test below comes before the relative one because an
    // empty path is also not absolute and would get the less fitting reason.
    if (!root.value) continue;
    const std::string text(trim_ascii(*root.value));
    std::optional<std::string> reason;
    if (text.empty()) {
      reason = "it is empty";
    } else if (const fs::path folder(expand_home(text, home)); !folder.is_absolute()) {
      reason = "it is a relative path, which would depend on the folder the gateway is started in";
    } else {
      reason = harmful_write_root(folder, home);
    }
    if (!reason) continue;
    refused.push_back(
        fmt::format("`{}` = \"{}\"{} is refused: {}. The assistant creates and writes files anywhere in this "
                    "folder; give it "
                    "one of its own, absolute or starting with ~/ (left out, it is {})",
                    root.key, *root.value, at_line(file, root.key), *reason, root.usual));
  }
}

void check_run_roots(const FileConfig& file, const AppConfig& config, const std::optional<std::string>& home,
                     std::vector<std::string>& refused) {
  for (std::size_t i = 0; i < config.host.run_roots.size(); ++i) {
    const std::string& written = config.host.run_roots[i];
    const std::string text(trim_ascii(written));
    // The key carries the entry's index, so the second root is "host.run_roots[1]" and the message
    // can point at that entry's own line.
    const std::string key = fmt::format("host.run_roots[{}]", i);
    if (text.empty() || !fs::path(expand_home(text, home)).is_absolute()) {
      refused.push_back(
          fmt::format("`{}` = \"{}\"{} is refused: a run root must be an absolute folder or start with ~/ (a "
                      "relative one "
                      "would depend on the folder the gateway is started in)",
                      key, written, at_line(file, key)));
      continue;
    }
    // The allowed workspaces' agents may work in any folder below a run root.
    if (auto reason = harmful_write_root(fs::path(expand_home(text, home)), home)) {
      refused.push_back(fmt::format(
          "`{}` = \"{}\"{} is refused: {}. The agents of the workspaces in allowed_workspaces may work in "
          "any "
          "folder below a run root; name a folder kept for their projects, e.g. \"/srv/client-projects\"",
          key, written, at_line(file, key), *reason));
    }
  }
}

void check_agent_defaults(const FileConfig& file, const AppConfig& config,
                          std::vector<std::string>& refused) {
  const auto& mode = config.claude_root_permissions.permission_mode;
  if (!mode) return;
  // What a gateway running as root would hand `claude`: a mode it refuses fails every unattended run.
  if (tools::coding_agent::unattended_claude_permission_args(config.claude_root_permissions, true)) return;
  constexpr std::string_view kKey = "agents.defaults.claude_root_permission_mode";
  refused.push_back(
      fmt::format("`{}` = \"{}\"{} is refused: `claude` takes no such permission mode, so every unattended "
                  "claude run of a "
                  "gateway running as root would fail. Write one of \"acceptEdits\", \"default\", "
                  "\"dontAsk\" or \"plan\", "
                  "or remove the line",
                  kKey, *mode, at_line(file, kKey)));
}

void check_database_folder(const FileConfig& file, const AppConfig& config,
                           std::vector<std::string>& refused) {
  constexpr std::string_view kKey = "memory.surreal_url";
  // Judges the URL only when the file holds the key, since the refusal quotes the setting and its
  // line.
  if (!file.position_of(kKey)) return;
  if (auto reason = relative_database_folder(config.surreal_url)) {
    refused.push_back(fmt::format("`{}` = \"{}\"{} is refused: {}", kKey, config.surreal_url,
                                  at_line(file, kKey), *reason));
  }
}

void check_tiers(const FileConfig& file, const AppConfig& config, std::vector<std::string>& refused) {
  // The default provider counts as configured even without a table of its own. Names must match
  // exactly, including case, and the sorted set gives the list in the message a stable order.
  std::set<std::string> providers = {config.llm_provider};
  for (const auto& [name, settings] : config.llm_providers) providers.insert(name);
  for (const auto& [tier, route] : config.model_tiers) {
    if (!route.provider || providers.contains(*route.provider)) continue;
    const std::string key = fmt::format("routing.model_tiers.{}.provider", tier);
    std::string known;
    for (const auto& name : providers) known += (known.empty() ? "" : ", ") + name;
    refused.push_back(
        fmt::format("`{}` = \"{}\"{} is refused: no provider of that name is configured, so the tier's work "
                    "would quietly go "
                    "to another one. Name one of {}, or add [llm.providers.{}]",
                    key, *route.provider, at_line(file, key), known, *route.provider));
  }
}

// A name the environment can hold: letters, digits and "_", not starting with a digit.
bool is_variable_name(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Whether `url` has the form every base address takes: a scheme, "://", and no white space.
bool looks_like_url(std::string_view url) {
  // A scheme needs at least one character, so "://host" fails, and so does "localhost:8080", which
  // has no "://". The rest of the address is not parsed.
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return false;
  return std::none_of(url.begin(), url.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n'; });
}

// Values that load without an error but that nothing can use as written: each is named with its key
// and line, and the gateway starts with it as it stands (the one that reads it says what happens).
void check_values(const FileConfig& file, const AppConfig& config, std::vector<std::string>& warnings) {
  // Most warnings below are limited to keys the file holds, so a default value does not produce a
  // complaint about a line nobody wrote.
  auto present = [&](std::string_view key) { return file.position_of(key).has_value(); };
  if (present("memory.backend") && config.memory_backend != "surreal") {
    warnings.push_back(fmt::format(
        "`memory.backend` = \"{}\"{} is not used: the database (`memory.surreal_url`) is the only memory "
        "backend; write \"surreal\" or remove the line",
        config.memory_backend, at_line(file, "memory.backend")));
  }
  struct Address {
    std::string key;
    std::string value;
  };
  std::vector<Address> urls;
  std::vector<Address> variables;
  if (present("llm.base_url")) urls.push_back({"llm.base_url", config.llm_base_url});
  if (present("llm.api_key_env")) variables.push_back({"llm.api_key_env", config.llm_api_key_env});
  for (const auto& [name, provider] : config.llm_providers) {
    const std::string base = fmt::format("llm.providers.{}.", name);
    if (present(base + "base_url")) urls.push_back({base + "base_url", provider.base_url});
    if (present(base + "api_key_env")) variables.push_back({base + "api_key_env", provider.api_key_env});
  }
  if (config.external_identity && present("gateway.auth.external.jwks_url")) {
    urls.push_back({"gateway.auth.external.jwks_url", config.external_identity->jwks_url});
  }
  for (const auto& [key, value] : urls) {
    // Blanks around the address are tolerated, but a space, tab or newline inside it is not. The
    // message quotes the value untrimmed.
    if (looks_like_url(trim_ascii(value))) continue;
    warnings.push_back(
        fmt::format("`{}` = \"{}\"{} is no address: write it with its scheme, e.g. "
                    "\"https://api.example.com/v1\"; every call "
                    "to it fails as it stands",
                    key, value, at_line(file, key)));
  }
  for (const auto& [key, value] : variables) {
    if (value.empty() || is_variable_name(value)) continue;  // none: a provider without a key
    warnings.push_back(
        fmt::format("`{}` = \"{}\"{} is no environment variable name (letters, digits and _, not starting "
                    "with a digit): the "
                    "key is looked for under that name and never found",
                    key, value, at_line(file, key)));
  }
  for (const auto& [name, mode] : config.modes) {
    const std::string key = fmt::format("routing.modes.{}.temperature", name);
    // Written as a negated range so that NaN, which fails both comparisons, is reported too. The
    // bounds themselves pass: 2 is accepted and 2.5 is not.
    if (mode.temperature && present(key) && !(*mode.temperature >= 0.0F && *mode.temperature <= 2.0F)) {
      warnings.push_back(fmt::format(
          "`{}` = {}{} is out of range: model providers take a temperature from 0 to 2 and refuse the call "
          "otherwise",
          key, *mode.temperature, at_line(file, key)));
    }
    const std::string tokens = fmt::format("routing.modes.{}.max_tokens", name);
    if (mode.max_tokens && *mode.max_tokens == 0 && present(tokens)) {
      warnings.push_back(
          fmt::format("`{}` = 0{} leaves no room for an answer: write the most tokens an answer may take, or "
                      "remove the line",
                      tokens, at_line(file, tokens)));
    }
  }
  std::set<std::string> providers = {config.llm_provider};
  for (const auto& [name, settings] : config.llm_providers) providers.insert(name);
  // Uses the same provider set as check_tiers, but an unknown name here is only a warning, where a
  // tier's is a refusal.
  for (const auto& [kind, route] : config.task_kinds) {
    const std::string key = fmt::format("routing.task_kinds.{}.provider", kind);
    if (!route.provider || providers.contains(*route.provider) || !present(key)) continue;
    warnings.push_back(
        fmt::format("`{}` = \"{}\"{}: no provider of that name is configured, so this kind of task's work "
                    "goes to another "
                    "one; name a provider of [llm.providers], or add [llm.providers.{}]",
                    key, *route.provider, at_line(file, key), *route.provider));
  }
  std::set<std::string> agents;
  for (const auto& agent : config.agent_list) agents.insert(agent.id);
  for (std::size_t i = 0; i < config.agent_routing.size(); ++i) {
    const std::string& id = config.agent_routing[i].agent_id;
    // There is no test for the key being present: a rule written without an id carries an empty
    // one and is reported as well, unless an agent has that id. at_line then adds nothing if the
    // file has no such key.
    if (agents.contains(id)) continue;
    const std::string key = fmt::format("agents.routing[{}].agent_id", i);
    warnings.push_back(
        fmt::format("`{}` = \"{}\"{}: no agent of [[agents.list]] has that id, so the messages this rule "
                    "routes go nowhere",
                    key, id, at_line(file, key)));
  }
  for (std::size_t i = 0; i < config.host.allowed_workspaces.size(); ++i) {
    if (!trim_ascii(config.host.allowed_workspaces[i]).empty()) continue;
    const std::string key = fmt::format("host.allowed_workspaces[{}]", i);
    warnings.push_back(fmt::format("`{}` = \"{}\"{} names no workspace; remove it", key,
                                   config.host.allowed_workspaces[i], at_line(file, key)));
  }
  if (config.vault_path && trim_ascii(*config.vault_path).empty() && present("credentials.vault_path")) {
    warnings.push_back(fmt::format("`credentials.vault_path` = \"\"{} names no vault file; remove the line",
                                   at_line(file, "credentials.vault_path")));
  }
  if (present("missions.default_review_cadence_hours") && config.default_review_cadence_hours == 0) {
    warnings.push_back(
        fmt::format("`missions.default_review_cadence_hours` = 0{} asks for no review at all: write the "
                    "hours between two "
                    "reviews of a mission (left out, it is 24)",
                    at_line(file, "missions.default_review_cadence_hours")));
  }
}

}  // namespace

std::optional<std::string> relative_database_folder(std::string_view url) {
  const auto folder = embedded_folder(url);
  if (!folder) return std::nullopt;
  const std::string text(trim_ascii(*folder));
  if (text.starts_with('/') || text.starts_with("~/")) return std::nullopt;
  return fmt::format(
      "{}, which would depend on the folder the gateway is started in (two starts from two folders would "
      "keep two "
      "databases). Write an absolute folder, or one starting with ~/ (the home folder), e.g. "
      "\"surrealkv://~/.quorvessan-world/db\"",
      text.empty() ? "it names no folder" : "its folder is a relative path");
}

// The text begins with its own space, so messages place it directly after the value and still read
// well when it is empty.
std::string at_line(const FileConfig& file, std::string_view path) {
  if (auto at = file.position_of(path)) return fmt::format(" at line {}", at->line);
  return {};
}

// Both lists are appended to, never cleared, and a refusal does not stop the later checks.
// Messages come out in the order of these calls.
void check_settings(const FileConfig& file, const AppConfig& config, const std::optional<std::string>& home,
                    std::vector<std::string>& warnings, std::vector<std::string>& refused) {
  check_unknown(file, config, warnings, refused);
  check_write_roots(file, config, home, refused);
  check_run_roots(file, config, home, refused);
  check_agent_defaults(file, config, refused);
  check_database_folder(file, config, refused);
  check_tiers(file, config, refused);
  check_values(file, config, warnings);
}

}  // namespace qv::gateway::config
