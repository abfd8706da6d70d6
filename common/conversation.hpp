#pragma once
// The conversation vocabulary that agents, the session list and the audit trail share.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/record.hpp"
#include "common/result.hpp"
#include "common/time.hpp"

namespace qv {

// Who owns a scope. Log fields show the enumerator name ("Principal", "Entity"); JSON the wire
// string ("principal", "entity"), read case-sensitively.
enum class ScopeType : uint8_t { Principal, Entity };

// The channel a conversation arrives through. Written as "web"; never read from JSON.
enum class ChannelKind : uint8_t { Web };

// The web channel when `text`, lower-cased, is "web" (no trimming); otherwise fails with
// "unknown channel: <text as given>".
Result<ChannelKind> parse_channel_kind(std::string_view text);

// One conversation of an agent with a peer, as the session list shows it. Written only; timestamps
// are written in the "Z" form.
struct Session {
  std::string id;
  std::string agent_id;
  ChannelKind channel = ChannelKind::Web;
  std::string peer_id;
  ScopeType scope_type = ScopeType::Principal;
  std::string scope_id;
  std::optional<Json> channel_binding_metadata;
  std::optional<std::string> resolution_reason;
  Timestamp created_at;
  Timestamp last_active;
};

// A tool call a model asked for. Provider adapters convert it to and from their own wire formats.
struct ToolCall {
  std::string id;  // as the provider assigned it
  std::string name;
  Json arguments;

  bool operator==(const ToolCall&) const = default;
};

struct Sender {
  std::string id;
  std::optional<std::string> display_name;
};

// One inbound message handed to an agent; lives only in memory.
struct Message {
  std::string conversation_key;  // the session whose history the agent loads and extends
  Sender sender;
  std::string content;
  Json metadata;
  std::string id;  // a random UUID
  Timestamp timestamp;
};

// Keeps, in order, the sessions whose agent id equals `agent_id` byte for byte; keeps all of them
// when `agent_id` is absent.
void select_sessions_by_agent(std::vector<Session>& sessions,
                              const std::optional<std::string_view>& agent_id);

// The sessions of `agent_id` (compared byte for byte), in order, as pointers into `sessions`.
std::vector<const Session*> sessions_of_agent(const std::vector<Session>& sessions,
                                              std::string_view agent_id);

// Tool calls gathered while a model's answer streams in: call id -> (tool name, arguments text).
using StreamedToolCalls = std::map<std::string, std::pair<std::string, std::string>>;

// One `ToolCall` per entry whose arguments text is JSON, in the map's order; entries whose text does
// not parse (empty or cut off) are dropped silently.
std::vector<ToolCall> collect_streamed_tool_calls(StreamedToolCalls calls);

}  // namespace qv

template <>
struct qv::json::EnumWire<qv::ScopeType> {
  static constexpr std::string_view type_name = "ScopeType";
  static constexpr std::array<std::string_view, 2> wire = {"principal", "entity"};
  static constexpr std::array<std::string_view, 2> names = {"Principal", "Entity"};
};

template <>
struct qv::json::EnumWire<qv::ChannelKind> {
  static constexpr std::string_view type_name = "ChannelKind";
  static constexpr std::array<std::string_view, 1> wire = {"web"};
  static constexpr std::array<std::string_view, 1> names = {"Web"};
};

// Instants the JSON writer formats itself: RFC 3339 in UTC ending in "Z". There is no reader: the
// records that hold such instants are only ever written.
template <>
struct qv::json::Codec<qv::Timestamp> {
  static void write(JsonWriter& w, qv::Timestamp t) { w.string(qv::format_rfc3339_z(t)); }
};

// Only ever written, like the instants it holds, so its codec has no reader.
template <>
struct qv::json::Codec<qv::Session> {
  static void write(JsonWriter& w, const qv::Session& v);
};
