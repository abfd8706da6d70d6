#include "gateway/src/engine/agent_sessions.hpp"

#include <algorithm>
#include <iterator>

#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

namespace qv::gateway {

namespace {

bool blank(const std::optional<std::string>& s) {
  return !s || trim_unicode(*s).empty();
}

const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The result's `errors` (strings) joined with "; "; empty when there are none.
std::string error_list(const Json& result) {
  const Json* errors = member(result, "errors");
  if (!errors || !errors->is_array()) return {};
  std::string out;
  for (const auto& e : *errors) {
    if (!e.is_string()) continue;
    const std::string_view text = trim_unicode(e.get_ref<const std::string&>());
    if (text.empty()) continue;
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out;
}

// With its permission checks on (the gateway runs as root) the program refuses, in a run nobody
// watches, every tool not allowed: the browser server's tool is allowed beside the configured ones.
void allow_browser_server_tool(std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--permission-mode") == args.end()) return;
  auto allowed = std::find(args.begin(), args.end(), "--allowedTools");
  if (allowed == args.end() || std::next(allowed) == args.end()) {
    args.emplace_back("--allowedTools");
    args.emplace_back(kBrowserServerTool);
    return;
  }
  std::string& list = *std::next(allowed);
  if (!list.empty()) list += ',';
  list += kBrowserServerTool;
}

}  // namespace

std::optional<PermissionMode> permission_mode_from_request(const std::optional<std::string>& value) {
  if (!value || *value == "bypassPermissions") return PermissionMode::SkipPermissions;
  if (*value == "acceptEdits" || *value == "accept-edits") return PermissionMode::AcceptEdits;
  if (*value == "default") return PermissionMode::Default;
  return std::nullopt;
}

Result<std::vector<std::string>> session_permission_args(
    PermissionMode mode, const tools::coding_agent::ClaudeRootPermissions& root, bool as_root) {
  switch (mode) {
    case PermissionMode::SkipPermissions:
      return tools::coding_agent::unattended_claude_permission_args(root, as_root);
    case PermissionMode::AcceptEdits:
      return std::vector<std::string>{"--permission-mode", "acceptEdits"};
    case PermissionMode::Default:
      break;
    case PermissionMode::ReadOnly:
      return std::vector<std::string>{
          // Refuses whatever is not allowed below instead of asking.
          "--permission-mode", "dontAsk",
          // The tools that exist in the session at all, and those of them allowed without asking.
          "--tools", std::string(kReadOnlyTools), "--allowedTools", std::string(kReadOnlyTools),
          "--disallowedTools", std::string(kReadOnlyDisallowedTools),
          // No settings file is read: the folder's own (.claude/settings.json, settings.local.json)
          // carry hooks that run at start-up, before any model call.
          "--setting-sources", "",
          // MCP servers only from --mcp-config, which a ReadOnly session never gets: the folder's
          // .mcp.json names commands the program would start.
          "--strict-mcp-config",
          // The folder's commands and skills may run shell lines when expanded.
          "--disable-slash-commands",
          // The program's own mode for untrusted folders: no command-running tools, no settings
          // files, no language servers, and the file tools confined to the working folder (a link
          // out of it included).
          "--restricted"};
  }
  return std::vector<std::string>{};
}

std::vector<std::string> build_session_args(const SessionRequest& request,
                                            const std::vector<std::string>& permission_args) {
  std::vector<std::string> args = {"-p", "--output-format", "stream-json", "--verbose"};
  std::vector<std::string> permission = permission_args;
  if (!blank(request.mcp_config_path)) allow_browser_server_tool(permission);
  args.insert(args.end(), permission.begin(), permission.end());
  if (request.max_turns) {
    args.emplace_back("--max-turns");
    args.push_back(std::to_string(*request.max_turns));
  }
  if (!blank(request.resume_session_id)) {
    args.emplace_back("--resume");
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access) blank() checked it
    args.push_back(*request.resume_session_id);
  } else if (!blank(request.session_id) && request.keep_session) {
    // The program refuses a chosen id beside a resume (unless it forks), and nobody resumes a
    // session it does not keep.
    args.emplace_back("--session-id");
    args.push_back(*request.session_id);  // NOLINT(bugprone-unchecked-optional-access) blank() checked it
  }
  if (!blank(request.mcp_config_path)) {
    args.emplace_back("--mcp-config");
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access) blank() checked it
    args.push_back(*request.mcp_config_path);
  }
  if (!request.keep_session) args.emplace_back("--no-session-persistence");
  return args;
}

void StreamAccumulator::push_text(std::string_view fragment) {
  if (fragment.empty()) return;
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += fragment;
  if (text.size() <= kTextLimit) return;
  size_t cut = text.size() - kTextLimit;
  // Continuation bytes (10xxxxxx) belong to a character that began before the cut.
  for (int i = 0; i < 3 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i)
    ++cut;
  text.erase(0, cut);
}

void StreamAccumulator::ingest(std::string_view raw) {
  const std::string_view line = trim_unicode(raw);
  if (line.empty()) return;
  auto parsed = json::from_json<Json>(line);
  if (!parsed) {
    push_text(line);
    return;
  }
  const Json& obj = *parsed;
  if (!obj.is_object()) return;
  if (const auto* id = string_member(obj, "session_id"); id && !id->empty()) session_id = *id;
  const auto* type = string_member(obj, "type");
  if (!type) return;

  if (*type == "assistant") {
    const Json* message = member(obj, "message");
    if (!message || !message->is_object()) return;
    const Json* content = member(*message, "content");
    if (!content || !content->is_array()) return;
    for (const auto& element : *content) {
      if (!element.is_object()) continue;
      const auto* kind = string_member(element, "type");
      const auto* fragment = string_member(element, "text");
      if (kind && *kind == "text" && fragment) push_text(*fragment);
    }
  } else if (*type == "result") {
    if (const auto* r = string_member(obj, "result")) result = *r;
    if (const auto* why = string_member(obj, "startup_failure_reason"); why && !why->empty())
      startup_failure = *why;
    if (const Json* n = member(obj, "num_turns"); n && n->is_number_unsigned())
      num_turns = n->get<uint64_t>();
    if (const Json* c = member(obj, "total_cost_usd"); c && c->is_number()) total_cost_usd = c->get<double>();
    if (const Json* e = member(obj, "is_error"); e && e->is_boolean() && e->get<bool>()) {
      is_error = true;
      // An API error arrives with subtype "success": the result text is what went wrong.
      const auto* r = string_member(obj, "result");
      const auto* subtype = string_member(obj, "subtype");
      // A session that ended before it began (a resume of an unknown id) has no result text; its
      // `errors` say what happened, where the subtype only says "error_during_execution".
      const std::string listed = error_list(obj);
      if (r && !trim_unicode(*r).empty()) {
        error = std::string(trim_unicode(*r));
      } else if (!listed.empty()) {
        error = listed;
      } else {
        error = subtype ? *subtype : std::string("the agent reported an error");
      }
    }
  } else if (*type == "rate_limit_event") {
    const Json* info = member(obj, "rate_limit_info");
    if (!info || !info->is_object()) return;
    if (const auto* status = string_member(*info, "status")) rate_limit_status = *status;
    const Json* reset = member(*info, "resetsAt");
    if (!reset) reset = member(*info, "resets_at");
    if (reset && reset->is_number_integer()) {
      if (reset->is_number_unsigned()) {
        const auto v = reset->get<uint64_t>();
        if (v <= static_cast<uint64_t>(INT64_MAX)) resets_at = static_cast<int64_t>(v);
      } else {
        resets_at = reset->get<int64_t>();
      }
    }
  }
}

bool StreamAccumulator::hit_rate_limit() const {
  // "allowed" and "allowed_warning" let the session go on; only a refusal is a spent window.
  if (rate_limit_status && ascii_iequals(*rate_limit_status, "rejected")) return true;
  if (!is_error) return false;
  const std::string haystack = ascii_lower(error.value_or("") + " " + result.value_or(""));
  for (std::string_view needle : {"rate limit", "rate_limit", "usage limit"})
    if (haystack.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace qv::gateway
