/*
 * Translates between the voice socket's JSON text and its typed control frames. On the way in, the
 * first token picks the object or the array reader; each parses the whole text, finds the tag, and
 * passes a lookup function to one shared builder, so both forms obey the same field rules. The
 * lookup returns a pointer into the parsed JSON, null when the field is absent. On the way out, a
 * frame is written with its tag first and its text, if its kind has one, second.
 */
#include "gateway/src/voice/voice_frames.hpp"

#include <fmt/format.h>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace qv::gateway::voice {
namespace {

using json::JsonReader;
using json::TokenKind;

// What the value of `j` is called in a type error.
std::string describe(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", j.get<bool>());
    case Json::value_t::string:
      // The dump keeps the quotes and escapes, as in: string "abc".
      return fmt::format("string {}", j.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return fmt::format("number `{}`", j.dump());
  }
}

// For example "voice: invalid type: number `3`, expected a string".
Error type_error(std::string_view key, const Json& j, std::string_view expected) {
  return Error(fmt::format("{}: invalid type: {}, expected {}", key, describe(j), expected));
}

// An optional text: absent or null is none.
Status optional_text(std::string_view key, const Json* j, std::optional<std::string>& out) {
  if (j == nullptr || j->is_null()) return {};
  if (!j->is_string()) return fail(type_error(key, *j, "a string"));
  out = j->get<std::string>();
  return {};
}

// Absent or null is none, but a null inside the list is an error. The items are collected apart,
// so `out` stays untouched if one of them fails.
Status optional_texts(std::string_view key, const Json* j, std::optional<std::vector<std::string>>& out) {
  if (j == nullptr || j->is_null()) return {};
  if (!j->is_array()) return fail(type_error(key, *j, "a sequence"));
  std::vector<std::string> items;
  for (const Json& item : *j) {
    if (!item.is_string()) return fail(type_error(key, item, "a string"));
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return {};
}

// The variant named `tag` from its fields, looked up by `field(key, position)`.
template <class Lookup>
Result<ClientControl> build(std::string_view tag, Lookup field) {
  // Each position must match the field's place in ConfigFrame, as the array form finds values by
  // position alone.
  if (tag == "config") {
    ConfigFrame c;
    if (auto s = optional_text("system_instruction", field("system_instruction", 0), c.system_instruction);
        !s) {
      return fail(s.error());
    }
    if (auto s = optional_text("voice", field("voice", 1), c.voice); !s) return fail(s.error());
    if (auto s = optional_text("model", field("model", 2), c.model); !s) return fail(s.error());
    if (auto s = optional_texts("modalities", field("modalities", 3), c.modalities); !s)
      return fail(s.error());
    return c;
  }
  if (tag == "text") {
    const Json* t = field("text", 0);
    // Only an absent field is "missing"; an explicit null falls through to the type error below.
    if (t == nullptr) return fail("missing field `text`");
    if (!t->is_string()) return fail(type_error("text", *t, "a string"));
    return TextFrame{t->get<std::string>()};
  }
  if (tag == "audioDone") return AudioDoneFrame{};
  return fail("unknown variant `{}`, expected one of `config`, `text`, `audioDone`", tag);
}

// Call it only after a reader step has failed, while the reader holds that error.
Error reader_error(const JsonReader& r) {
  return Error(r.error().render());
}

// Members are collected before the tag is looked at, since it may come last.
Result<ClientControl> read_object(JsonReader& r) {
  std::vector<std::pair<std::string, Json>> members;
  if (!r.begin_object()) return fail(reader_error(r));
  bool more = true;
  std::string_view key;
  while (true) {
    if (!r.next_member(key, more)) return fail(reader_error(r));
    if (!more) break;
    // Checked for unknown keys too, and before the value is read, so a repeated key is reported
    // ahead of a fault in its value.
    for (const auto& m : members) {
      if (m.first == key) return fail("duplicate field `{}`", key);
    }
    // Copied before the reader moves on to the value, as `key` is only a view.
    std::string name(key);
    Json value;
    if (!r.read_value(value)) return fail(reader_error(r));
    members.emplace_back(std::move(name), std::move(value));
  }
  // Rejects text after the closing brace.
  if (!r.finish()) return fail(reader_error(r));
  // The list no longer grows here, so pointers into it stay valid while the frame is built.
  auto find = [&](std::string_view k) -> const Json* {
    for (const auto& m : members) {
      if (m.first == k) return &m.second;
    }
    return nullptr;
  };
  const Json* tag = find("type");
  if (tag == nullptr) return fail("missing field `type`");
  if (!tag->is_string()) return fail(type_error("type", *tag, "a string"));
  return build(tag->get_ref<const std::string&>(), [&](std::string_view k, size_t) { return find(k); });
}

// For example ["text","hi"] has one field, and position 0 maps to item 1, "hi".
Result<ClientControl> read_array(JsonReader& r) {
  Json items;
  if (!r.read_value(items)) return fail(reader_error(r));
  if (!r.finish()) return fail(reader_error(r));
  if (items.empty()) return fail("invalid length 0, expected a tag");
  if (!items[0].is_string()) return fail(type_error("type", items[0], "a string"));
  const std::string tag = items[0].get<std::string>();
  const size_t fields = items.size() - 1;
  // An unknown tag allows no fields: ["foo",1] fails here on its length, while ["foo"] gets as far
  // as the unknown-variant error.
  const size_t allowed = tag == "config" ? 4 : tag == "text" ? 1 : 0;
  if (fields > allowed) return fail("invalid length {}, expected at most {} values", fields, allowed);
  return build(tag, [&](std::string_view, size_t position) -> const Json* {
    // Fields left off the end count as absent, and null skips one: ["config",null,"x"] sets only
    // the voice.
    return position < fields ? &items[position + 1] : nullptr;
  });
}

}  // namespace

Result<ClientControl> read_client_control(std::string_view text) {
  JsonReader r(text);
  switch (r.peek()) {
    case TokenKind::Object:
      return read_object(r);
    case TokenKind::Array:
      return read_array(r);
    case TokenKind::Invalid:
    // Peeking alone gives no message, so a value is read just to have the reader record its error.
    case TokenKind::End: {
      Json ignored;
      r.read_value(ignored);
      return fail(reader_error(r));
    }
    default: {
      const std::string found = r.describe_next();
      return fail("invalid type: {}, expected a voice control frame", found);
    }
  }
}

// The text is copied into the result, so the frame's borrowed view is not needed afterwards.
std::string text_frame(const ServerControl& frame) {
  using Kind = ServerControl::Kind;
  std::string out;
  out.reserve(128);
  json::JsonWriter w(out);
  w.begin_object();
  w.key("type");
  switch (frame.kind) {
    case Kind::SetupComplete:
      w.string("setupComplete");
      break;
    case Kind::Text:
      w.string("text");
      break;
    case Kind::InputTranscription:
      w.string("inputTranscription");
      break;
    case Kind::TurnComplete:
      w.string("turnComplete");
      break;
    case Kind::Interrupted:
      w.string("interrupted");
      break;
    case Kind::Error:
      w.string("error");
      break;
  }
  // The other kinds consist of the tag alone, and `field` is ignored for them.
  if (frame.kind == Kind::Text || frame.kind == Kind::InputTranscription) {
    w.key("delta");
    w.string(frame.field);
  } else if (frame.kind == Kind::Error) {
    w.key("message");
    w.string(frame.field);
  }
  w.end_object();
  return out;
}

}  // namespace qv::gateway::voice
