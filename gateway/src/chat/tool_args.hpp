#pragma once
// Reading a chat tool's arguments (the JSON value the model wrote for one call) into the tool's own
// record, before the tool touches anything.
//
// An argument record is an ordinary record of the common codec (common/json/record.hpp): keys matched
// exactly, unknown keys skipped, null read as absent only for optional fields, integers checked for
// their width, the first missing required key named. Its field table also declares
//
//   static constexpr std::string_view name = "CreateTaskArgs";   // named in type and length errors
//   static constexpr bool array_form = true;                     // [v0, v1, ...] in field order
//   // only for records with a required field: every position must be given, and a short array
//   // reports how many values it held
//   static constexpr bool array_needs_every_value = true;
//   static constexpr bool array_length_counts_values = true;
//
// The failure is one message text, without position or path, which the tool hands on to the model:
//   "missing field `title`"
//   "invalid type: integer `42`, expected a string"           (null, boolean, string, sequence, map …)
//   "invalid value: integer `-1`, expected u32"
//   "invalid length 1, expected struct CreateTaskArgs with 4 elements"
//   "invalid length 5, expected fewer elements in array"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/json/record.hpp"
#include "common/result.hpp"

namespace qv::gateway::chat {

// A tool result's optional text: the string, or JSON null when there is none.
Json text_or_null(const std::optional<std::string>& text);

// The reader's message for a failed read of `arguments`.
std::string tool_args_message(const Json& arguments, const json::DecodeError& error);

// `arguments` read as the record R, or the reader's message (above) as the error.
template <class R>
Result<R> read_tool_args(const Json& arguments) {
  auto decoded = json::decode<R>(json::to_text(arguments));
  if (!decoded) return fail(tool_args_message(arguments, decoded.error()));
  return std::move(*decoded);
}

// A count argument (such as a list limit): any unsigned integer, reported as "usize" in errors.
struct ToolCount {
  uint64_t value = 0;
  bool operator==(const ToolCount&) const = default;
};

}  // namespace qv::gateway::chat

template <>
struct qv::json::Codec<qv::gateway::chat::ToolCount> {
  static void write(JsonWriter& w, const qv::gateway::chat::ToolCount& v) { w.unsigned_integer(v.value); }
  static bool read(JsonReader& r, qv::gateway::chat::ToolCount& out);
};
