#include "gateway/src/config/setting_checks.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/text.hpp"
#include "gateway/src/config/host_access.hpp"

namespace qv::gateway::config {
namespace {

namespace fs = std::filesystem;

fs::path normal(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (n.has_relative_path() && n.filename().empty()) n = n.parent_path();
  return n;
}

// Whether `p` is `root` or lies below it (both absolute and normal).
bool within(const fs::path& p, const fs::path& root) {
  auto step = p.begin();
  for (const auto& part : root) {
    if (step == p.end() || *step != part) return false;
    ++step;
  }
  return true;
}

std::string expand_home(std::string text, const std::optional<std::string>& home) {
  if (home && (text == "~" || text.starts_with("~/"))) {
    return (fs::path(*home) / text.substr(std::min<std::size_t>(text.size(), 2))).string();
  }
  return text;
}

// Why the assistant may not be given `folder` to write in, judged as written and as its links lead.
std::optional<std::string> harmful_write_root(const fs::path& folder, const std::optional<std::string>& home) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(folder, ec);
  std::vector<fs::path> spellings = {normal(folder)};
  if (!ec && normal(resolved) != spellings.front()) spellings.push_back(normal(resolved));
  const std::optional<fs::path> own_home = home ? std::optional<fs::path>(normal(fs::path(*home))) : std::nullopt;
  for (const fs::path& p : spellings) {
    if (p == p.root_path()) return "it is the root folder";
    if (own_home) {
      const fs::path& h = *own_home;
      if (p == h) return "it is the home folder itself";
      if (within(h, p)) return "it holds the home folder";
      if (within(p, h / ".quorvessan-world")) return "it is in the gateway's own data folder";
      if (within(p, h) && std::next(p.begin(), std::distance(h.begin(), h.end()))->native().starts_with('.')) {
        return "it is a hidden folder of the home folder";
      }
    }
    // A home in a system folder (/root for root) keeps its own folders usable.
    const bool in_own_home = own_home && within(p, *own_home) && *own_home != own_home->root_path();
    for (std::string_view system : kSystemFolders) {
      if (within(p, fs::path(system)) && !in_own_home) return "it is a system folder";
    }
  }
  return std::nullopt;
}

bool is_secret_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower == "token" || lower.ends_with("_token") || lower.ends_with("api_key") || lower.ends_with("apikey") ||
         lower.ends_with("secret") || lower.ends_with("password");
}

// Where the secret written at `path` belongs instead.
std::string secret_home(std::string_view path, std::string_view name, const AppConfig& config) {
  const std::string lower = ascii_lower(name);
  if (lower.ends_with("api_key") || lower.ends_with("apikey")) {
    std::string variable = config.llm_api_key_env;
    constexpr std::string_view kProviders = "llm.providers.";
    if (path.starts_with(kProviders)) {
      const std::string_view rest = path.substr(kProviders.size());
      if (auto it = config.llm_providers.find(std::string(rest.substr(0, rest.rfind('.'))));
          it != config.llm_providers.end()) {
        variable = it->second.api_key_env;
      }
    }
    // The credential entry of a model key is "llm.api_key.<variable>".
    return fmt::format(
        "keep the key in the credential store with `quorvessan-world credentials set llm.api_key.{} -` (it reads "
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
  return "keep it in the credential store (`quorvessan-world credentials set <entry> -`) or in the environment, "
         "where the setting that needs it reads it";
}

void check_unknown(const FileConfig& file, const AppConfig& config, std::vector<std::string>& warnings,
                   std::vector<std::string>& refused) {
  for (const UnknownKey& u : file.unknown) {
    const std::string_view path = u.path;
    const auto dot = path.rfind('.');
    const std::string_view name = dot == std::string_view::npos ? path : path.substr(dot + 1);
    const std::string line = fmt::format(" at line {}", u.at.line);
    if (u.is_string && is_secret_name(name)) {
      refused.push_back(fmt::format(
          "`{}`{} is refused: secrets are never kept in the configuration file, which whoever can read it can "
          "read, and which is copied with it. Remove the line and {}.",
          path, line, secret_home(path, name, config)));
      continue;
    }
    if (u.within_unknown) continue;  // the unknown table around it is named
    if (path == "memory.db_path") {
      warnings.push_back(fmt::format(
          "`memory.db_path`{} is not read: the database's place is `memory.surreal_url`; remove the line", line));
    } else if (u.is_table) {
      warnings.push_back(
          fmt::format("Unknown table `{}`{}: nothing reads it or the keys in it; check its spelling", path, line));
    } else {
      warnings.push_back(fmt::format("Unknown key `{}`{}: nothing reads it; check its spelling", path, line));
    }
  }
}

void check_write_roots(const FileConfig& file, const AppConfig& config, const std::optional<std::string>& home,
                       std::vector<std::string>& refused) {
  struct Root {
    const std::optional<std::string>& value;
    std::string_view key;
    std::string_view usual;
  };
  for (const Root& root : {Root{config.notes_root, "gateway.notes_root", "~/Desktop"},
                           Root{config.projects_root, "gateway.projects_root", "~/Quorvessan"}}) {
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
    refused.push_back(fmt::format(
        "`{}` = \"{}\"{} is refused: {}. The assistant creates and writes files anywhere in this folder; give it "
        "one of its own, absolute or starting with ~/ (left out, it is {})",
        root.key, *root.value, at_line(file, root.key), *reason, root.usual));
  }
}

void check_run_roots(const FileConfig& file, const AppConfig& config, const std::optional<std::string>& home,
                     std::vector<std::string>& refused) {
  for (std::size_t i = 0; i < config.host.run_roots.size(); ++i) {
    const std::string& written = config.host.run_roots[i];
    const std::string text(trim_ascii(written));
    if (!text.empty() && fs::path(expand_home(text, home)).is_absolute()) continue;
    const std::string key = fmt::format("host.run_roots[{}]", i);
    refused.push_back(fmt::format(
        "`{}` = \"{}\"{} is refused: a run root must be an absolute folder or start with ~/ (a relative one would "
        "depend on the folder the gateway is started in)",
        key, written, at_line(file, key)));
  }
}

void check_tiers(const FileConfig& file, const AppConfig& config, std::vector<std::string>& refused) {
  std::set<std::string> providers = {config.llm_provider};
  for (const auto& [name, settings] : config.llm_providers) providers.insert(name);
  for (const auto& [tier, route] : config.model_tiers) {
    if (!route.provider || providers.contains(*route.provider)) continue;
    const std::string key = fmt::format("routing.model_tiers.{}.provider", tier);
    std::string known;
    for (const auto& name : providers) known += (known.empty() ? "" : ", ") + name;
    refused.push_back(fmt::format(
        "`{}` = \"{}\"{} is refused: no provider of that name is configured, so the tier's work would quietly go "
        "to another one. Name one of {}, or add [llm.providers.{}]",
        key, *route.provider, at_line(file, key), known, *route.provider));
  }
}

}  // namespace

std::string at_line(const FileConfig& file, std::string_view path) {
  if (auto at = file.position_of(path)) return fmt::format(" at line {}", at->line);
  return {};
}

void check_settings(const FileConfig& file, const AppConfig& config, const std::optional<std::string>& home,
                    std::vector<std::string>& warnings, std::vector<std::string>& refused) {
  check_unknown(file, config, warnings, refused);
  check_write_roots(file, config, home, refused);
  check_run_roots(file, config, home, refused);
  check_tiers(file, config, refused);
}

}  // namespace qv::gateway::config
