#include "common/conversation.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace qv {

Result<ChannelKind> parse_channel_kind(std::string_view text) {
  // Full Unicode lower-casing turns no non-ASCII character into pure ASCII text except U+212A KELVIN
  // SIGN, which becomes "k" (U+0130 becomes "i" plus a combining dot, still not ASCII). So the
  // lower-cased text is "web" exactly when the text is "web" in any ASCII case; a byte-wise ASCII
  // comparison is the whole job, and text that is not UTF-8 can never match.
  if (ascii_iequals(text, "web")) return ChannelKind::Web;
  return fail("unknown channel: {}", text);
}

void select_sessions_by_agent(std::vector<Session>& sessions,
                              const std::optional<std::string_view>& agent_id) {
  if (!agent_id) return;
  std::erase_if(sessions, [&](const Session& s) { return s.agent_id != *agent_id; });
}

std::vector<const Session*> sessions_of_agent(const std::vector<Session>& sessions,
                                              std::string_view agent_id) {
  std::vector<const Session*> out;
  for (const auto& s : sessions) {
    if (s.agent_id == agent_id) out.push_back(&s);
  }
  return out;
}

std::vector<ToolCall> collect_streamed_tool_calls(StreamedToolCalls calls) {
  std::vector<ToolCall> out;
  out.reserve(calls.size());
  for (auto& [id, call] : calls) {
    auto& [name, arguments_text] = call;
    auto arguments = json::from_json<Json>(arguments_text);
    if (!arguments) continue;
    out.push_back({id, std::move(name), std::move(*arguments)});
  }
  return out;
}

}  // namespace qv

template <>
struct qv::json::RecordFields<qv::Session> {
  static constexpr std::string_view name = "Session";
  static constexpr auto fields = std::make_tuple(
      required("id", &Session::id), required("agent_id", &Session::agent_id),
      required("channel", &Session::channel), required("peer_id", &Session::peer_id),
      required("scope_type", &Session::scope_type), required("scope_id", &Session::scope_id),
      optional("channel_binding_metadata", &Session::channel_binding_metadata),
      optional("resolution_reason", &Session::resolution_reason),
      required("created_at", &Session::created_at), required("last_active", &Session::last_active));
};

void qv::json::Codec<qv::Session>::write(JsonWriter& w, const qv::Session& v) {
  RecordCodec<qv::Session>::write(w, v);
}
