/*
 * Turns the configuration file and the process environment into one AppConfig, together with the
 * messages gathered on the way. ensure_config_file settles the path and writes the template when
 * nothing is there; load_config then reads that path, parses it and hands the result to the fold
 * functions, which copy it table by table over the built-in defaults. The order carries meaning:
 * the settings are checked after folding, the environment overrides come next, and the vault path
 * is expanded last. Messages are collected in the LoadedConfig rather than logged at once, and
 * log_load_messages writes its warnings and errors out later.
 */
#include "gateway/src/config/load.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "gateway/src/config/file_config.hpp"
#include "gateway/src/config/served_names.hpp"
#include "gateway/src/config/setting_checks.hpp"
#include "gateway/src/config/template.hpp"

namespace qv::gateway::config {
namespace {

bool is_blank(std::string_view s) {
  return trim_ascii(s).empty();
}

// Copies the text at once, since strerror may reuse its buffer. ensure_config_file recognises
// EEXIST by comparing messages, so errors from write_template have to be worded by this function
// too.
std::string system_error(int err) {
  return std::strerror(err);
}

// ---- folding ----

std::string plain(const std::string& v) {
  return v;
}
// A plain function wins over the template below when both fit, so a bool default reads "true" in a
// warning and not "1".
std::string plain(bool v) {
  return v ? "true" : "false";
}
template <class N>
  requires std::is_integral_v<N>
std::string plain(N v) {
  return std::to_string(v);
}

// Carries the parsed file and the result through the fold functions, so that each of them reports
// into the same three lists. Holds references only: both objects must outlive it, as they do in
// load_config.
class Folder {
 public:
  Folder(const FileConfig& file, LoadedConfig& out) : file_(file), out_(out) {}

  // Taken or warned: a present value replaces the default, an absent one is named in a warning.
  template <class T, class V>
  void take(const std::optional<V>& value, T& target, std::string_view key) {
    if (value) {
      target = *value;
    } else {
      // The warning quotes the target itself, so the target must still hold its default here.
      // Folding the same field earlier would make the message name a wrong default.
      warn(fmt::format("Missing `{}` in config; using default {}", key, plain(target)));
    }
  }
  void missing_section(std::string_view name) {
    warn(fmt::format("Missing `{}` section; using defaults", name));
  }
  // A limit of 0 would cut every connection off at once, admit none or stop every director for good:
  // nothing anyone means, so it is refused rather than replaced by the default behind their back.
  template <class N>
  void take_at_least_one(const std::optional<N>& value, N& target, std::string_view key) {
    if (!value) return;  // tuning: absent keeps the default quietly
    // A refused 0 leaves the target at its default, so code that goes on despite the refusal still
    // sees a usable limit. The message shows that same default.
    if (*value == 0) {
      return refuse(fmt::format("`{}` = 0{} is refused: it must be at least 1 (left out, it is {})", key,
                                at_line(file_, key), target));
    }
    target = *value;
  }
  void warn(std::string text) { out_.warnings.push_back(std::move(text)); }
  void error(std::string text) { out_.errors.push_back(std::move(text)); }
  void refuse(std::string text) { out_.refused.push_back(std::move(text)); }

 private:
  const FileConfig& file_;
  LoadedConfig& out_;
};

void fold_gateway(const FileConfig& file, AppConfig& cfg, Folder& f) {
  // One warning stands for the whole table; returning here spares the reader a further warning for
  // each key in it.
  if (!file.gateway) return f.missing_section("gateway");
  const auto& g = *file.gateway;
  f.take(g.port, cfg.port, "gateway.port");
  f.take(g.bind, cfg.bind, "gateway.bind");
  // Both roots are copied as read, without a warning when they are absent.
  cfg.notes_root = g.notes_root;
  cfg.projects_root = g.projects_root;
  if (g.trusted_proxies) {
    // Each entry that is no address is named by its place in the file.
    std::vector<std::string> unread;
    // `unread` only decides whether the loop below runs. The loop parses the entries again,
    // because the warning needs an entry's index in the list.
    cfg.trusted_proxies = parse_trusted_proxies(*g.trusted_proxies, unread);
    for (std::size_t i = 0; i < g.trusted_proxies->size() && !unread.empty(); ++i) {
      const std::string& entry = (*g.trusted_proxies)[i];
      // Blank entries are passed over silently, and so are those that parse; what remains gets the
      // warning.
      if (trim_ascii(entry).empty() || parse_ip_network(trim_ascii(entry))) continue;
      const std::string key = fmt::format("gateway.trusted_proxies[{}]", i);
      f.warn(fmt::format("`{}` = \"{}\"{} is no address or network (e.g. \"10.0.0.0/8\"): it is ignored", key,
                         entry, at_line(file, key)));
    }
  }
  if (g.allowed_hosts) {
    // Each entry a bare host name or address; one with a scheme, a port or a path would never match a
    // request's Host, so it is named by its place in the file and left out.
    for (std::size_t i = 0; i < g.allowed_hosts->size(); ++i) {
      const std::string& entry = (*g.allowed_hosts)[i];
      // An empty form means the entry cannot serve as a host name. Otherwise the form is stored,
      // not the text as written.
      std::string form = served_name_form(trim_ascii(entry));
      if (!form.empty()) {
        cfg.allowed_hosts.push_back(std::move(form));
        continue;
      }
      const std::string key = fmt::format("gateway.allowed_hosts[{}]", i);
      f.warn(
          fmt::format("`{}` = \"{}\"{} is not a host name or address (no scheme, port or path): it is "
                      "ignored",
                      key, entry, at_line(file, key)));
    }
  }
  f.take_at_least_one(g.header_timeout_secs, cfg.header_timeout_secs, "gateway.header_timeout_secs");
  f.take_at_least_one(g.body_timeout_secs, cfg.body_timeout_secs, "gateway.body_timeout_secs");
  f.take_at_least_one(g.idle_timeout_secs, cfg.idle_timeout_secs, "gateway.idle_timeout_secs");
  f.take_at_least_one(g.max_connections, cfg.max_connections, "gateway.max_connections");
  if (!g.auth) return;
  // An auth table without this key switches static principals off; with no auth table at all, the
  // built-in value stays.
  cfg.static_principals = g.auth->static_principals.value_or(false);
  const auto& ext = g.auth->external;
  // No issuer, or a blank one, means external identity was not asked for, so it stays unset
  // without a message.
  if (!ext || !ext->issuer) return;
  const std::string issuer(trim_ascii(*ext->issuer));
  if (issuer.empty()) return;
  // Without an audience every token this issuer signs, for any service, would be accepted.
  if (!ext->audience || is_blank(*ext->audience)) {
    // Goes to the errors, not the refused settings: loading continues with `external_identity`
    // unset.
    f.error(
        "[gateway.auth.external] has no audience; any token this issuer signs would be accepted, so external "
        "identity stays disabled until `audience` is set");
    return;
  }
  std::string jwks;
  if (ext->jwks_url) {
    jwks = *ext->jwks_url;
  } else {
    // Strips the slashes from a view only, so an issuer ending in "//" still gets a single slash
    // before ".well-known". The stored issuer keeps its own trailing slashes.
    std::string_view base = issuer;
    while (base.ends_with('/')) base.remove_suffix(1);
    jwks = fmt::format("{}/.well-known/jwks.json", base);
  }
  cfg.external_identity = ExternalIdentityConfig{issuer, ext->audience, std::move(jwks)};
}

void fold_agents(const FileConfig& file, AppConfig& cfg, Folder& f) {
  if (!file.agents) return f.missing_section("agents");
  const auto& a = *file.agents;
  if (!a.defaults) {
    // Does not return, unlike a missing agents table: the agent list and the routing below are
    // still read.
    f.missing_section("agents.defaults");
  } else {
    f.take(a.defaults->model, cfg.agent_default_model, "agents.defaults.model");
    f.take(a.defaults->max_concurrent, cfg.agent_max_concurrent, "agents.defaults.max_concurrent");
    // An opt-in: its absence is the normal case and not worth a warning.
    if (a.defaults->coding_agent_permission_bypass) {
      cfg.coding_agent_permission_bypass = *a.defaults->coding_agent_permission_bypass;
    }
    f.take_at_least_one(a.defaults->max_tool_turns, cfg.agent_max_tool_turns,
                        "agents.defaults.max_tool_turns");
    // Needed only by a gateway running as root; the start-up check warns there when it is missing.
    cfg.claude_root_permissions.permission_mode = a.defaults->claude_root_permission_mode;
    if (a.defaults->claude_root_allowed_tools) {
      cfg.claude_root_permissions.allowed_tools = *a.defaults->claude_root_allowed_tools;
    }
    if (!a.defaults->subagents) {
      f.missing_section("agents.defaults.subagents");
    } else {
      f.take(a.defaults->subagents->max_concurrent, cfg.subagent_max_concurrent,
             "agents.defaults.subagents.max_concurrent");
    }
  }
  // The list and the routing replace the built-in values as a whole; nothing is merged.
  if (a.list) cfg.agent_list = *a.list;
  if (a.routing) cfg.agent_routing = *a.routing;
}

void fold_services(const FileConfig& file, AppConfig& cfg, Folder& f) {
  if (!file.memory) {
    f.missing_section("memory");
  } else {
    const auto& m = *file.memory;
    f.take(m.backend, cfg.memory_backend, "memory.backend");
    f.take(m.surreal_url, cfg.surreal_url, "memory.surreal_url");
    f.take(m.surreal_ns, cfg.surreal_ns, "memory.surreal_ns");
    f.take(m.surreal_db, cfg.surreal_db, "memory.surreal_db");
    // Credentials are copied without a warning when absent, while the fallback pair below
    // overwrites its defaults only where the file gives a value.
    cfg.surreal_user = m.surreal_user;
    cfg.surreal_pass = m.surreal_pass;
    if (m.local_fallback_user) cfg.local_fallback_user = *m.local_fallback_user;
    if (m.local_fallback_pass) cfg.local_fallback_pass = *m.local_fallback_pass;
    f.take(m.vector_search, cfg.vector_search, "memory.vector_search");
  }
  if (!file.plugins) {
    f.missing_section("plugins");
  } else {
    f.take(file.plugins->wasm_sandbox, cfg.wasm_sandbox, "plugins.wasm_sandbox");
  }
  if (!file.credentials) {
    f.missing_section("credentials");
  } else {
    f.take(file.credentials->backend, cfg.credentials_backend, "credentials.backend");
    // Still unexpanded here; load_config resolves a leading "~/" at its very end.
    cfg.vault_path = file.credentials->vault_path;
  }
  if (!file.telemetry) {
    f.missing_section("telemetry");
  } else {
    f.take(file.telemetry->log_level, cfg.log_level, "telemetry.log_level");
  }
}

// The default provider, URL and key variable have to be settled first, because entries in the
// provider table borrow the last two for whatever they leave out.
void fold_llm(const FileConfig& file, AppConfig& cfg, Folder& f) {
  if (!file.llm) return f.missing_section("llm");
  const auto& l = *file.llm;
  // A default table wins outright over the keys directly under llm. If it holds just a provider,
  // the URL and key variable come from the built-in defaults, even when `llm.base_url` is set.
  if (l.default_section) {
    f.take(l.default_section->provider, cfg.llm_provider, "llm.default.provider");
    f.take(l.default_section->base_url, cfg.llm_base_url, "llm.default.base_url");
    f.take(l.default_section->api_key_env, cfg.llm_api_key_env, "llm.default.api_key_env");
  } else {
    f.take(l.provider, cfg.llm_provider, "llm.provider");
    f.take(l.base_url, cfg.llm_base_url, "llm.base_url");
    f.take(l.api_key_env, cfg.llm_api_key_env, "llm.api_key_env");
  }
  if (l.providers) {
    for (const auto& [name, entry] : *l.providers) {
      cfg.llm_providers[name] = LlmProviderSettings{entry.base_url.value_or(cfg.llm_base_url),
                                                    entry.api_key_env.value_or(cfg.llm_api_key_env)};
    }
  }
  if (l.models) {
    for (const auto& [alias, entry] : *l.models) {
      // An alias needs both halves; one with only a provider or only a model is dropped without a
      // message.
      if (entry.provider && entry.model) cfg.llm_models[alias] = LlmModelAlias{*entry.provider, *entry.model};
    }
  }
  // Gives the default provider an entry of its own unless the file already has one under that
  // name, which try_emplace leaves alone. Not reached when the llm table is missing, so readers of
  // the map must cope with the default provider being absent from it.
  cfg.llm_providers.try_emplace(cfg.llm_provider, LlmProviderSettings{cfg.llm_base_url, cfg.llm_api_key_env});
}

void fold_rest(const FileConfig& file, AppConfig& cfg, Folder& f) {
  // Absent routing tables keep their defaults without a warning.
  if (file.routing) {
    if (file.routing->task_kinds) cfg.task_kinds = *file.routing->task_kinds;
    if (file.routing->modes) {
      // Modes merge by name: a preset in the file replaces the built-in one of the same name and
      // the others stay. Task kinds and model tiers, in contrast, are replaced as whole tables.
      for (const auto& [name, preset] : *file.routing->modes) cfg.modes[name] = preset;
    }
    if (file.routing->model_tiers) cfg.model_tiers = *file.routing->model_tiers;
  }
  // A missing missions table is passed over quietly, but once the table is present its missing
  // keys are warned about, apart from the limit at its end.
  if (file.missions) {
    const auto& m = *file.missions;
    f.take(m.starter_task_auto_queueing_enabled, cfg.starter_task_auto_queueing_enabled,
           "missions.starter_task_auto_queueing_enabled");
    f.take(m.followup_task_proposal_enabled, cfg.followup_task_proposal_enabled,
           "missions.followup_task_proposal_enabled");
    f.take(m.followup_auto_create_enabled, cfg.followup_auto_create_enabled,
           "missions.followup_auto_create_enabled");
    f.take(m.default_review_cadence_hours, cfg.default_review_cadence_hours,
           "missions.default_review_cadence_hours");
    f.take_at_least_one(m.max_concurrent_orchestrator_runs, cfg.max_concurrent_orchestrator_runs,
                        "missions.max_concurrent_orchestrator_runs");
  }
  if (file.notifications)
    f.take(file.notifications->mobile_push, cfg.mobile_push, "notifications.mobile_push");
  if (file.policy) cfg.policy = *file.policy;
  // Without the table only the operator runs things on this machine: the normal case, not worth a
  // warning. A table without its key is named like any other missing key.
  if (file.host) {
    if (file.host->allowed_workspaces) {
      cfg.host.allowed_workspaces = *file.host->allowed_workspaces;
    } else {
      f.warn("Missing `host.allowed_workspaces` in config; using default []");
    }
    // Absent is the safe default (no folder of a workspace's own choosing), not worth a warning.
    if (file.host->run_roots) cfg.host.run_roots = *file.host->run_roots;
  }
}

// Overwrites what the file gave, so it has to run after folding. A variable set to blanks counts
// as unset here, which keeps an empty export from wiping a configured value.
void apply_environment(AppConfig& cfg, const EnvLookup& env, std::vector<std::string>& warnings) {
  auto non_blank = [&](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (v && !is_blank(*v)) return v;
    return std::nullopt;
  };
  if (auto v = non_blank("SURREAL_URL")) cfg.surreal_url = *v;
  if (auto v = non_blank("SURREAL_NS")) cfg.surreal_ns = *v;
  if (auto v = non_blank("SURREAL_DB")) cfg.surreal_db = *v;
  // Looked up without the blank filter because the parser already rejects blanks. The branch below
  // then tells a blank value, ignored silently, from a wrong one, which is warned about.
  if (auto v = env("QUORVESSAN_WORLD_PORT")) {
    if (auto port = parse_port_override(*v)) {
      cfg.port = *port;
    } else if (!is_blank(*v)) {
      warnings.push_back(
          fmt::format("QUORVESSAN_WORLD_PORT is `{}`, which is no port (digits only, 0 to 65535); it is "
                      "ignored and the port "
                      "stays {}",
                      *v, cfg.port));
    }
  }
  if (auto v = non_blank("QUORVESSAN_WORLD_BIND")) cfg.bind = *v;
}

// Written whole or not at all (a half template would fail every later start), and never over
// whatever is already at the path, a link included.
Status write_template(const std::string& path) {
  auto written = write_file_atomic(path, kConfigTemplate, {.mode = 0600, .create_only = true});
  // Only the message text survives from here on, not the error code.
  if (!written) return fail(system_error(written.error().code));
  return {};
}

}  // namespace

// Only narrows rights. Mode 0755 has 055 under the mask 077, so it becomes 0700 and the result is
// true; mode 0700 has nothing there and the result is false without a chmod.
Result<bool> keep_folder_private(const std::string& dir) {
  struct stat st {};
  // lstat describes a link itself, so a link to a folder fails the next test with ENOTDIR.
  if (::lstat(dir.c_str(), &st) != 0) return fail(system_error(errno));
  if (!S_ISDIR(st.st_mode)) return fail(system_error(ENOTDIR));
  if ((st.st_mode & 077) == 0) return false;
  // Masks the present mode instead of setting 0700 outright, so an owner without write permission
  // does not gain it: 0555 becomes 0500.
  if (::chmod(dir.c_str(), st.st_mode & 0700) != 0) return fail(system_error(errno));
  return true;
}

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    // Copied at once, because a later change to the environment may invalidate the pointer from
    // getenv.
    std::string value(v);
    // A value that lossy_utf8 would alter is reported as unset, so callers do not work with a
    // silently changed path or name.
    if (lossy_utf8(value) != value) return std::nullopt;
    return value;
  };
}

std::optional<std::string> home_folder(const EnvLookup& env) {
  // A HOME that is set but empty is returned as it is; the password database is asked only when
  // HOME gives no value.
  if (auto home = env("HOME")) return home;
  // sysconf gives -1 when the system names no limit, hence the size of 16384 to fall back on.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry and then leaves `found` null, so both
  // tests are needed. `pw_dir` points into `buf` and must be copied before `buf` goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::string expand_tilde(std::string_view path, const EnvLookup& env) {
  if (!path.starts_with("~/")) return std::string(path);
  auto home = home_folder(env);
  // ensure_config_file relies on this: a path that still begins with "~/" tells it that no home
  // folder was found.
  if (!home) return std::string(path);
  std::string out = *home;
  // With HOME as "/home/u" or "/home/u/", the path "~/a" gives "/home/u/a" in both cases.
  if (out.empty() || !out.ends_with('/')) out += '/';
  out += path.substr(2);
  return out;
}

std::string effective_config_path(const std::optional<std::string>& option, const EnvLookup& env) {
  if (auto v = env("QUORVESSAN_WORLD_CONFIG"); v && !is_blank(*v)) return std::string(trim_ascii(*v));
  return option.value_or(kDefaultConfigPath);
}

Result<ConfigFile> ensure_config_file(std::string_view path, const EnvLookup& env, bool named) {
  ConfigFile out{expand_tilde(path, env), false, named};
  if (out.path.starts_with("~/")) {
    return fail(Error("no home folder is known (HOME is unset and the password database has no entry)")
                    .context(fmt::format("Create config directory {}",
                                         out.path.substr(0, out.path.find_last_of('/')))));
  }
  struct stat st {};
  // Anything at the path ends the work here, whatever its type. Whether it can be read as a
  // configuration shows only in load_config.
  if (::lstat(out.path.c_str(), &st) == 0) return out;
  // ENOENT is the one error that allows creating something; it also covers a missing parent
  // folder, which is dealt with below. After a permission error, for instance, nobody knows
  // whether a file exists.
  if (errno != ENOENT) {
    return fail(Error(system_error(errno)).context(fmt::format("Inspect config file {}", out.path)));
  }
  const auto slash = out.path.find_last_of('/');
  if (named) {
    // A path someone typed: a folder that is not there is a misspelling more often than a wish for a
    // new home, and a default file made there would run the gateway on defaults unnoticed.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : out.path.substr(0, slash);
    // "c.toml" checks ".", "/c.toml" checks "/" and "/etc/q/c.toml" checks "/etc/q". stat follows
    // links, so a link to a folder is accepted.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return fail(
          fmt::format("Refusing to start: the folder {} of the configuration file {} does not exist; nothing "
                      "was made. Check "
                      "the path given with --config or QUORVESSAN_WORLD_CONFIG, or make the folder first",
                      dir, out.path));
    }
  } else if (slash != std::string::npos && slash > 0) {
    const auto dir = out.path.substr(0, slash);
    if (auto made = make_private_folders(dir); !made) {
      return fail(std::move(made.error()).context(fmt::format("Create config directory {}", dir)));
    }
  }
  if (auto written = write_template(out.path); !written) {
    // Another process can create the file between the lstat above and this write. Its file is
    // kept, and `created` stays false because the template was not written by this call.
    if (written.error().message() == system_error(EEXIST)) return out;  // someone else was first
    return fail(std::move(written.error()).context(fmt::format("Write default config to {}", out.path)));
  }
  out.created = true;
  return out;
}

std::optional<std::uint16_t> parse_port_override(std::string_view raw) {
  // Only one sign is dropped: "+8080" gives 8080, while from_chars rejects the second sign in
  // "++8080" and the minus in "-1".
  if (raw.starts_with('+')) raw.remove_prefix(1);
  if (raw.empty()) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  // The end check refuses trailing text such as "80a". The range check must come before the cast:
  // 70000 fits an unsigned but would wrap to 4464 in 16 bits.
  if (ec != std::errc{} || end != raw.data() + raw.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

Result<LoadedConfig> load_config(const std::string& path, const EnvLookup& env) {
  LoadedConfig out;
  // Refers into `out`, so everything written through it is part of the returned result.
  AppConfig& cfg = out.config;
  // A file that is there but cannot be used is the operator's mistake to fix, not a reason to run on
  // the defaults (with another port, database or bind address than the one they wrote down).
  auto text = read_file(path);
  if (!text) {
    return fail(Error(system_error(text.error().code))
                    .context(fmt::format("Failed to read configuration file {}", path)));
  }
  if (is_blank(*text)) {
    out.warnings.push_back(fmt::format("Config file at {} is empty; using defaults", path));
  } else {
    auto file = parse_file_config(*text);
    if (!file)
      return fail(
          std::move(file.error()).context(fmt::format("Failed to parse configuration file {}", path)));
    Folder f(*file, out);
    fold_gateway(*file, cfg, f);
    fold_agents(*file, cfg, f);
    fold_services(*file, cfg, f);
    fold_llm(*file, cfg, f);
    fold_rest(*file, cfg, f);
    // Runs on the folded settings before the environment is applied, so it judges what the file
    // asks for. The home folder comes from the same lookup as the overrides.
    check_settings(*file, cfg, home_folder(env), out.warnings, out.refused);
  }
  // Also over a blank file: a variable set for this process is meant to count.
  apply_environment(cfg, env, out.warnings);
  // The override arrived after check_settings had run, so the database address it brings gets its
  // own check. Only a non-blank variable counts, matching the condition under which it was
  // applied.
  if (auto v = env("SURREAL_URL"); v && !is_blank(*v)) {
    if (auto reason = relative_database_folder(cfg.surreal_url)) {
      out.refused.push_back(fmt::format("SURREAL_URL=\"{}\" is refused: {}", *v, *reason));
    }
  }
  // Done outside the file branch, so a default vault path is expanded as well.
  if (cfg.vault_path) cfg.vault_path = expand_tilde(*cfg.vault_path, env);
  return out;
}

// Writes all warnings before the errors, so the order between the two lists is lost. Refused
// settings are not logged here; the caller has to report them.
void log_load_messages(const LoadedConfig& loaded) {
  static const auto log = qv::logger("quorvessan_world::config");
  for (const auto& w : loaded.warnings) log->warn("{}", w);
  for (const auto& e : loaded.errors) log->error("{}", e);
}

}  // namespace qv::gateway::config
