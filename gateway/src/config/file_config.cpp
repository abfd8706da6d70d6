/*
 * Turns the text of a configuration file into a FileConfig, or into an error that points at the
 * offending place. The first half is data: each TomlRecord specialization ties the TOML keys of
 * one section to struct members, in the order the positional form uses, for the Reader to walk.
 * The second half does the work: parse_file_config scans the text for bytes the parser must not
 * see, parses it, lets the Reader fill the records, then copies unknown keys and positions into
 * the result. Each failure goes through `located`, which quotes the source line, so the original
 * text is needed until the end.
 */
#include "gateway/src/config/file_config.hpp"

#include "common/text.hpp"
#include "gateway/src/config/toml_reader.hpp"

namespace qv::gateway::config::toml_read {

namespace c = qv::gateway::config;

template <>
struct TomlRecord<c::ExternalAuthSection> {
  using T = c::ExternalAuthSection;
  static constexpr std::string_view name = "ExternalAuthSection";
  static constexpr std::size_t positional_required = 3;
  // The key is spelled out apart from the member, so a new setting needs both a member in the
  // struct and an entry here. With the member alone, the key in a file would be noted as unknown
  // and the optional would stay empty.
  static constexpr auto fields = std::make_tuple(field("issuer", &T::issuer), field("audience", &T::audience),
                                                 field("jwks_url", &T::jwks_url));
};

template <>
struct TomlRecord<c::AuthSection> {
  using T = c::AuthSection;
  static constexpr std::string_view name = "AuthSection";
  static constexpr std::size_t positional_required = 0;
  static constexpr auto fields =
      std::make_tuple(field("static_principals", &T::static_principals), field("external", &T::external));
};

template <>
struct TomlRecord<c::GatewaySection> {
  using T = c::GatewaySection;
  static constexpr std::string_view name = "GatewaySection";
  // Of the six positional values the first four must be there: port, bind, notes_root and
  // projects_root. The last two, trusted_proxies and auth, may be left off the end.
  static constexpr std::size_t positional_required = 4;
  // The connection limits are table keys only, after the six of the positional form.
  static constexpr std::size_t positional_fields = 6;
  // The order of the first six entries is part of the file format: swapping two of them would
  // change what an existing positional form means. Add new keys at the end, beyond the count in
  // positional_fields.
  static constexpr auto fields = std::make_tuple(
      field("port", &T::port), field("bind", &T::bind), field("notes_root", &T::notes_root),
      field("projects_root", &T::projects_root), field("trusted_proxies", &T::trusted_proxies),
      field("auth", &T::auth), field("header_timeout_secs", &T::header_timeout_secs),
      field("body_timeout_secs", &T::body_timeout_secs), field("idle_timeout_secs", &T::idle_timeout_secs),
      field("max_connections", &T::max_connections), field("allowed_hosts", &T::allowed_hosts));
};

template <>
struct TomlRecord<c::SubAgentSection> {
  using T = c::SubAgentSection;
  static constexpr std::string_view name = "SubAgentSection";
  static constexpr std::size_t positional_required = 1;
  static constexpr auto fields = std::make_tuple(field("max_concurrent", &T::max_concurrent));
};

template <>
struct TomlRecord<c::AgentDefaults> {
  using T = c::AgentDefaults;
  static constexpr std::string_view name = "AgentDefaults";
  static constexpr std::size_t positional_required = 3;
  // The permission settings and the turn cap are table keys only, after the three of the positional form.
  static constexpr std::size_t positional_fields = 3;
  // `model`, `max_concurrent` and `subagents` must stay in front, since positional_fields counts
  // from the start of this tuple; the four entries after them can be reordered without changing
  // the positional form.
  static constexpr auto fields =
      std::make_tuple(field("model", &T::model), field("max_concurrent", &T::max_concurrent),
                      field("subagents", &T::subagents),
                      field("coding_agent_permission_bypass", &T::coding_agent_permission_bypass),
                      field("max_tool_turns", &T::max_tool_turns),
                      field("claude_root_permission_mode", &T::claude_root_permission_mode),
                      field("claude_root_allowed_tools", &T::claude_root_allowed_tools));
};

template <>
struct TomlRecord<c::AgentListEntry> {
  using T = c::AgentListEntry;
  static constexpr std::string_view name = "AgentListEntry";
  static constexpr std::size_t positional_required = 6;
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("name", &T::name), field("model", &T::model),
                      field("workspace", &T::workspace), field("persona_path", &T::persona_path),
                      field("max_concurrent", &T::max_concurrent));
};

template <>
struct TomlRecord<c::RoutingRuleEntry> {
  using T = c::RoutingRuleEntry;
  static constexpr std::string_view name = "RoutingRuleEntry";
  static constexpr std::size_t positional_required = 3;
  static constexpr auto fields = std::make_tuple(field("channel", &T::channel), field("peer", &T::peer),
                                                 field("agent_id", &T::agent_id));
};

template <>
struct TomlRecord<c::AgentsSection> {
  using T = c::AgentsSection;
  static constexpr std::string_view name = "AgentsSection";
  static constexpr std::size_t positional_required = 3;
  static constexpr auto fields = std::make_tuple(field("defaults", &T::defaults), field("list", &T::list),
                                                 field("routing", &T::routing));
};

template <>
struct TomlRecord<c::MemorySection> {
  using T = c::MemorySection;
  static constexpr std::string_view name = "MemorySection";
  static constexpr std::size_t positional_required = 7;
  // Equal to positional_required, so no positional value is optional: the form runs from `backend`
  // to `vector_search`, and the two fallback login keys behind them need a table.
  static constexpr std::size_t positional_fields = 7;
  static constexpr auto fields = std::make_tuple(
      field("backend", &T::backend), field("surreal_url", &T::surreal_url),
      field("surreal_ns", &T::surreal_ns), field("surreal_db", &T::surreal_db),
      field("surreal_user", &T::surreal_user), field("surreal_pass", &T::surreal_pass),
      field("vector_search", &T::vector_search), field("local_fallback_user", &T::local_fallback_user),
      field("local_fallback_pass", &T::local_fallback_pass));
};

template <>
struct TomlRecord<c::PluginsSection> {
  using T = c::PluginsSection;
  static constexpr std::string_view name = "PluginsSection";
  static constexpr std::size_t positional_required = 1;
  static constexpr auto fields = std::make_tuple(field("wasm_sandbox", &T::wasm_sandbox));
};

template <>
struct TomlRecord<c::CredentialsSection> {
  using T = c::CredentialsSection;
  static constexpr std::string_view name = "CredentialsSection";
  static constexpr std::size_t positional_required = 2;
  static constexpr auto fields =
      std::make_tuple(field("backend", &T::backend), field("vault_path", &T::vault_path));
};

template <>
struct TomlRecord<c::TelemetrySection> {
  using T = c::TelemetrySection;
  static constexpr std::string_view name = "TelemetrySection";
  static constexpr std::size_t positional_required = 1;
  static constexpr auto fields = std::make_tuple(field("log_level", &T::log_level));
};

template <>
struct TomlRecord<c::MissionsSection> {
  using T = c::MissionsSection;
  static constexpr std::string_view name = "MissionsSection";
  // One less than the number of fields: a positional form may stop after
  // default_review_cadence_hours and leave max_concurrent_orchestrator_runs absent.
  static constexpr std::size_t positional_required = 4;
  static constexpr auto fields =
      std::make_tuple(field("starter_task_auto_queueing_enabled", &T::starter_task_auto_queueing_enabled),
                      field("followup_task_proposal_enabled", &T::followup_task_proposal_enabled),
                      field("followup_auto_create_enabled", &T::followup_auto_create_enabled),
                      field("default_review_cadence_hours", &T::default_review_cadence_hours),
                      field("max_concurrent_orchestrator_runs", &T::max_concurrent_orchestrator_runs));
};

template <>
struct TomlRecord<c::NotificationsSection> {
  using T = c::NotificationsSection;
  static constexpr std::string_view name = "NotificationsSection";
  static constexpr std::size_t positional_required = 1;
  static constexpr auto fields = std::make_tuple(field("mobile_push", &T::mobile_push));
};

template <>
struct TomlRecord<c::HostSection> {
  using T = c::HostSection;
  static constexpr std::string_view name = "HostSection";
  // `allowed_workspaces` alone makes a complete positional form; `run_roots` comes second and may
  // be left off.
  static constexpr std::size_t positional_required = 1;
  static constexpr auto fields =
      std::make_tuple(field("allowed_workspaces", &T::allowed_workspaces), field("run_roots", &T::run_roots));
};

template <>
struct TomlRecord<c::LlmDefaultSection> {
  using T = c::LlmDefaultSection;
  static constexpr std::string_view name = "LlmDefaultSection";
  static constexpr std::size_t positional_required = 3;
  static constexpr auto fields =
      std::make_tuple(field("provider", &T::provider), field("base_url", &T::base_url),
                      field("api_key_env", &T::api_key_env));
};

template <>
struct TomlRecord<c::LlmProviderEntry> {
  using T = c::LlmProviderEntry;
  static constexpr std::string_view name = "LlmProviderEntry";
  static constexpr std::size_t positional_required = 2;
  static constexpr auto fields =
      std::make_tuple(field("base_url", &T::base_url), field("api_key_env", &T::api_key_env));
};

template <>
struct TomlRecord<c::LlmModelEntry> {
  using T = c::LlmModelEntry;
  static constexpr std::string_view name = "LlmModelEntry";
  static constexpr std::size_t positional_required = 2;
  static constexpr auto fields = std::make_tuple(field("provider", &T::provider), field("model", &T::model));
};

template <>
struct TomlRecord<c::LlmSection> {
  using T = c::LlmSection;
  static constexpr std::string_view name = "LlmSection";
  static constexpr std::size_t positional_required = 4;
  // The key `default` is a C++ keyword and cannot name a member, hence `default_section`; this
  // entry is the one place that joins the two names. `providers` and `models` stand behind the
  // four required positional values, so they may be absent there.
  static constexpr auto fields = std::make_tuple(
      field("provider", &T::provider), field("base_url", &T::base_url), field("api_key_env", &T::api_key_env),
      field("default", &T::default_section), field("providers", &T::providers), field("models", &T::models));
};

template <>
struct TomlRecord<c::ModePreset> {
  using T = c::ModePreset;
  static constexpr std::string_view name = "ModePreset";
  static constexpr std::size_t positional_required = 2;
  static constexpr auto fields =
      std::make_tuple(field("temperature", &T::temperature), field("max_tokens", &T::max_tokens));
};

template <>
struct TomlRecord<c::ModelTierRoute> {
  using T = c::ModelTierRoute;
  static constexpr std::string_view name = "ModelTierRoute";
  static constexpr std::size_t positional_required = 3;
  static constexpr auto fields =
      std::make_tuple(field("provider", &T::provider), field("model", &T::model), field("mode", &T::mode));
};

template <>
struct TomlRecord<c::TaskKindRoutingEntry> {
  using T = c::TaskKindRoutingEntry;
  static constexpr std::string_view name = "TaskKindRoutingEntry";
  static constexpr std::size_t positional_required = 7;
  static constexpr auto fields = std::make_tuple(
      field("director_id", &T::director_id), field("provider", &T::provider), field("model", &T::model),
      field("mode", &T::mode), field("generation_tier", &T::generation_tier),
      field("review_tier", &T::review_tier), field("fallback_tiers", &T::fallback_tiers));
};

template <>
struct TomlRecord<c::RoutingSection> {
  using T = c::RoutingSection;
  static constexpr std::string_view name = "RoutingSection";
  static constexpr std::size_t positional_required = 0;
  static constexpr auto fields = std::make_tuple(
      field("task_kinds", &T::task_kinds), field("modes", &T::modes), field("model_tiers", &T::model_tiers));
};

template <>
struct TomlRecord<c::GlobalPolicyLayer> {
  using T = c::GlobalPolicyLayer;
  static constexpr std::string_view name = "GlobalPolicyLayer";
  static constexpr std::size_t positional_required = 0;
  static constexpr auto fields =
      std::make_tuple(field("allowed_capabilities", &T::allowed_capabilities),
                      field("allowed_execution_levels", &T::allowed_execution_levels),
                      field("approval_required_capabilities", &T::approval_required_capabilities));
};

template <>
struct TomlRecord<c::FileConfig> {
  using T = c::FileConfig;
  static constexpr std::string_view name = "FileConfig";
  static constexpr std::size_t positional_required = 0;
  // The members `unknown` and `positions` are left out on purpose of this list: parse_file_config
  // fills them after the read. A table of either name in the file is therefore an unknown key like
  // any other.
  static constexpr auto fields = std::make_tuple(
      field("gateway", &T::gateway), field("agents", &T::agents), field("memory", &T::memory),
      field("plugins", &T::plugins), field("credentials", &T::credentials), field("telemetry", &T::telemetry),
      field("llm", &T::llm), field("routing", &T::routing), field("missions", &T::missions),
      field("notifications", &T::notifications), field("policy", &T::policy), field("host", &T::host));
};

}  // namespace qv::gateway::config::toml_read

namespace qv::gateway::config {
namespace {

// Gives line number `line` (1-based) without the white space around it, ready to be quoted in a
// message. A line past the end gives an empty string, which callers take as "nothing to show".
std::string source_line(std::string_view text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t i = 1; i < line && start != std::string_view::npos; ++i) {
    start = text.find('\n', start);
    if (start != std::string_view::npos) ++start;
  }
  if (start == std::string_view::npos || start > text.size()) return {};
  auto end = text.find('\n', start);
  auto l = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
  while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
  return std::string(l);
}

// Appends the place to a message, in one of three forms: the bare message when the position is
// unset, line and column when that line is blank, and otherwise the quoted line as well.
std::string located(std::string message, std::string_view text, const toml::source_position& at) {
  // A toml::source_position converts to false when its line or column is 0, meaning that no place
  // is known.
  if (!at) return message;
  auto line = source_line(text, at.line);
  if (line.empty()) return fmt::format("{} at line {} column {}", message, at.line, at.column);
  return fmt::format("{} at line {} column {}: `{}`", message, at.line, at.column, line);
}

// Where a byte outside ASCII stands outside every string and comment, or where the text stops being
// UTF-8. TOML allows neither, and the parser library does not always fail cleanly on them (some
// reach undefined behaviour), so they are refused before it sees the text.
std::optional<toml::source_position> stray_byte(std::string_view text) {
  toml::source_position at{1, 1};
  size_t i = 0;
  // Moves `i` forward by `n` bytes and keeps `at` in step, so all movement has to go through here
  // or the reported place drifts. Bytes of the form 10xxxxxx continue a UTF-8 character and add no
  // column: "é" is C3 A9, and only C3 counts.
  auto step = [&](size_t n) {
    for (size_t k = 0; k < n && i < text.size(); ++k, ++i) {
      if (text[i] == '\n') {
        ++at.line;
        at.column = 1;
      } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
        ++at.column;  // columns count characters, not bytes
      }
    }
  };
  // Broken UTF-8 is refused wherever it stands, even in a string or comment. This comes first, so
  // the scan below can rely on whole characters.
  if (const size_t valid = utf8_valid_length(text); valid < text.size()) {
    step(valid);
    return at;
  }
  // A small scanner that knows only enough TOML to tell code from strings and comments; everything
  // else about the syntax is left to the parser.
  enum class In { Code, Comment, Basic, Literal, MultiBasic, MultiLiteral } in = In::Code;
  // substr clamps at the end of the text, so looking three bytes ahead near the end just compares
  // unequal.
  auto starts = [&](std::string_view s) { return text.substr(i, s.size()) == s; };
  while (i < text.size()) {
    const char c = text[i];
    size_t width = 1;
    switch (in) {
      case In::Code:
        // The cast matters: where plain char is signed, a byte such as 0xC3 is negative and would
        // never compare as at least 0x80.
        if (static_cast<unsigned char>(c) >= 0x80) return at;
        // Triple quotes are tested before single ones, because `"""` also begins with `"`. An
        // empty `""` still works: the first quote enters Basic and the second leaves it.
        if (c == '#') {
          in = In::Comment;
        } else if (starts(R"(""")")) {
          in = In::MultiBasic;
          width = 3;
        } else if (starts("'''")) {
          in = In::MultiLiteral;
          width = 3;
        } else if (c == '"') {
          in = In::Basic;
        } else if (c == '\'') {
          in = In::Literal;
        }
        break;
      case In::Comment:
        if (c == '\n') in = In::Code;
        break;
      case In::Basic:
        // A backslash takes the next byte with it, so the quote in `\"` does not end the string. A
        // bare newline does end it, since a one-line string cannot go on; the parser then reports
        // the missing quote.
        if (c == '\\')
          width = 2;
        else if (c == '"' || c == '\n')
          in = In::Code;
        break;
      // Literal strings have no escapes: in 'C:\' the backslash is plain text and the quote after
      // it closes the string.
      case In::Literal:
        if (c == '\'' || c == '\n') in = In::Code;
        break;
      case In::MultiBasic:
        if (c == '\\') {
          width = 2;
        } else if (starts(R"(""")")) {
          in = In::Code;
          width = 3;
        }
        break;
      case In::MultiLiteral:
        if (starts("'''")) {
          in = In::Code;
          width = 3;
        }
        break;
    }
    // `width` can reach past the end when the last byte is a backslash; `step` stops at the end by
    // itself. It also counts a newline skipped as the second byte of an escape.
    step(width);
  }
  return std::nullopt;
}

}  // namespace

Result<FileConfig> parse_file_config(std::string_view text) {
  // Has to run before toml::parse, which must not be handed such bytes.
  if (auto at = stray_byte(text)) {
    return fail(
        located("TOML parse error: invalid UTF-8, or a character outside ASCII outside a string or comment",
                text, *at));
  }
  toml::table root;
  // Only the parse stands in the try block. `root` is declared outside it because the Reader still
  // needs the table afterwards.
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(located(fmt::format("TOML parse error: {}", e.description()), text, e.source().begin));
  }
  toml_read::Reader reader;
  FileConfig out;
  // On failure `out` may be partly filled; it is dropped here and only the error is returned.
  if (!reader.read(root, out)) {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): read() fails only through fail(), which sets it.
    const auto& err = *reader.error;
    const std::string path = toml_read::dotted(err.path);
    return fail(located(path.empty() ? err.message : path + ": " + err.message, text, err.where));
  }
  // Converts the parser library's position type, so that FileConfig holds only types of its own.
  auto position = [](const toml::source_position& at) { return FilePosition{at.line, at.column}; };
  for (const auto& u : reader.unknown) {
    out.unknown.push_back(UnknownKey{u.path, u.is_table, u.is_string, u.within_unknown, position(u.where)});
  }
  // Puts the keys in file order, by line and then by column: 2:9 comes before 4:1, and 7:3 before
  // 7:12. The sort is stable, so entries at the same position keep the order in which the Reader
  // noted them.
  std::stable_sort(out.unknown.begin(), out.unknown.end(), [](const UnknownKey& a, const UnknownKey& b) {
    return a.at.line != b.at.line ? a.at.line < b.at.line : a.at.column < b.at.column;
  });
  for (const auto& [path, at] : reader.positions) out.positions.emplace(path, position(at));
  return out;
}

// An exact match on the dotted path, list indexes included, such as "agents.list[0].id". The map's
// default ordering compares std::string only, hence the copy of `path`.
std::optional<FilePosition> FileConfig::position_of(std::string_view path) const {
  auto it = positions.find(std::string(path));
  if (it == positions.end()) return std::nullopt;
  return it->second;
}

}  // namespace qv::gateway::config
