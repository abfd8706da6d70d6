#include "gateway/src/chat/tool_args.hpp"

#include <fmt/format.h>

namespace qv::gateway::chat {

std::string tool_args_message(const Json& arguments, const json::DecodeError& error) {
  // Text written from a JSON value is always well formed, so the one syntax complaint the record
  // reader can raise is an array with more values than the record has fields.
  if (error.kind == json::DecodeError::Kind::Syntax && arguments.is_array()) {
    return fmt::format("invalid length {}, expected fewer elements in array", arguments.size());
  }
  return error.message;
}

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace qv::gateway::chat

bool qv::json::Codec<qv::gateway::chat::ToolCount>::read(JsonReader& r, qv::gateway::chat::ToolCount& out) {
  if (r.peek() != TokenKind::Number) return r.fail_type("usize");
  NumberToken n;
  if (!r.read_number(n)) return false;
  if (!n.is_integer) return r.fail(fmt::format("invalid type: floating point `{}`, expected usize", n.text));
  if (n.negative) return r.fail(fmt::format("invalid value: integer `{}`, expected usize", n.text));
  out.value = n.magnitude;
  return true;
}
