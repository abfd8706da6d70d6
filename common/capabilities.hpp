#pragma once
// What an action does to the world (`CapabilityId`) and at what level it acts (`ExecutionLevel`).
// Policies list them, tools check them and the audit trail records them. Positions are part of the
// contract (the full capability list follows them), so values are never reordered. Values are only
// ever compared for equality: no level ranks above another.
//
// Wire strings and enumerator names come from `json::to_wire` and `json::enumerator_name`; the wire
// string is also a capability's display form (`fmt::format("{}", cap)`).

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/json/record.hpp"
#include "common/result.hpp"

namespace qv {

enum class CapabilityId : uint8_t {
  FsRead,
  FsWrite,
  ShellExecSafe,
  ShellExecPrivileged,
  HttpFetch,
  MessageInternal,
  MessageExternal,
  PublishPublic,
};

enum class ExecutionLevel : uint8_t {
  Observe,
  Draft,
  InternalAct,
  Notify,
  Schedule,
  Coordinate,
  ExternalPublish,
  SensitiveExec,
};

// The one text parser every reader (JSON, database, configuration, tool arguments) goes through.
// Unicode white space is removed at both ends, then the rest must equal a wire string byte for byte.
// Fails with "unknown capability: <trimmed text>".
Result<CapabilityId> parse_capability(std::string_view text);
// As `parse_capability`; fails with "unknown execution level: <trimmed text>".
Result<ExecutionLevel> parse_execution_level(std::string_view text);

// The wire strings of `caps`, same length and order.
std::vector<std::string_view> capability_wire_strings(const std::vector<CapabilityId>& caps);

// The elements of `base` that occur in `restricting`, in `base`'s order and with `base`'s
// repetitions; `base`'s storage holds the result.
std::vector<CapabilityId> intersect_capabilities(std::vector<CapabilityId> base,
                                                 const std::vector<CapabilityId>& restricting);

// The eight capabilities in declaration order.
std::vector<CapabilityId> all_capabilities();

}  // namespace qv

template <>
struct qv::json::EnumWire<qv::CapabilityId> {
  static constexpr std::string_view type_name = "CapabilityId";
  static constexpr std::array<std::string_view, 8> wire = {
      "fs.read",    "fs.write",         "shell.exec.safe",  "shell.exec.privileged",
      "http.fetch", "message.internal", "message.external", "publish.public"};
  static constexpr std::array<std::string_view, 8> names = {
      "FsRead",    "FsWrite",         "ShellExecSafe",   "ShellExecPrivileged",
      "HttpFetch", "MessageInternal", "MessageExternal", "PublishPublic"};
};

template <>
struct qv::json::EnumWire<qv::ExecutionLevel> {
  static constexpr std::string_view type_name = "ExecutionLevel";
  static constexpr std::array<std::string_view, 8> wire = {
      "observe",  "draft",      "internal_act",     "notify",
      "schedule", "coordinate", "external_publish", "sensitive_exec"};
  static constexpr std::array<std::string_view, 8> names = {"Observe",         "Draft",        "InternalAct",
                                                            "Notify",          "Schedule",     "Coordinate",
                                                            "ExternalPublish", "SensitiveExec"};
};

// JSON: a string holding the wire string. Reading goes through the parser above, so its message is
// the read error; anything but a string is a type error.
template <>
struct qv::json::Codec<qv::CapabilityId> {
  static void write(JsonWriter& w, qv::CapabilityId v) { w.string(to_wire(v)); }
  static bool read(JsonReader& r, qv::CapabilityId& out) {
    return read_parsed_string(r, out, qv::parse_capability);
  }
};

template <>
struct qv::json::Codec<qv::ExecutionLevel> {
  static void write(JsonWriter& w, qv::ExecutionLevel v) { w.string(to_wire(v)); }
  static bool read(JsonReader& r, qv::ExecutionLevel& out) {
    return read_parsed_string(r, out, qv::parse_execution_level);
  }
};

// A capability displays as its wire string.
template <>
struct fmt::formatter<qv::CapabilityId> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(qv::CapabilityId c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(qv::json::to_wire(c), ctx);
  }
};
