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
