#include "relay/frame.hpp"

#include <array>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace qv::relay {
namespace {

constexpr std::array<std::string_view, 9> kTags = {"register", "registered", "request", "response", "chunk",
                                                   "end",      "failed",     "ping",    "pong"};
static_assert(kTags.size() == std::variant_size_v<Frame>);

void write_headers(json::JsonWriter& w, const HeaderList& headers) {
  w.begin_array();
  for (const auto& [name, value] : headers) {
    w.begin_array();
    w.string(name);
    w.string(value);
    w.end_array();
  }
  w.end_array();
}

struct FieldWriter {
  json::JsonWriter& w;
  void operator()(const Register& f) const {
    w.key("gatewayId");
    w.string(f.gateway_id);
    w.key("secret");
    w.string(f.secret);
  }
  void operator()(const Registered& f) const {
    w.key("gateway_id");
    w.string(f.gateway_id);
  }
  void operator()(const Request& f) const {
    w.key("id");
    w.unsigned_integer(f.id);
    w.key("method");
    w.string(f.method);
    w.key("path");
    w.string(f.path);
    w.key("headers");
    write_headers(w, f.headers);
    w.key("body");
    w.string(f.body);
  }
  void operator()(const Response& f) const {
    w.key("id");
    w.unsigned_integer(f.id);
    w.key("status");
    w.unsigned_integer(f.status);
    w.key("headers");
    write_headers(w, f.headers);
  }
  void operator()(const Chunk& f) const {
    w.key("id");
    w.unsigned_integer(f.id);
    w.key("data");
    w.string(f.data);
  }
  void operator()(const End& f) const {
    w.key("id");
    w.unsigned_integer(f.id);
  }
  void operator()(const Failed& f) const {
    w.key("id");
    w.unsigned_integer(f.id);
    w.key("message");
    w.string(f.message);
  }
  void operator()(const Ping&) const {}
  void operator()(const Pong&) const {}
};

Error decode_error(const json::JsonReader& r) {
  return Error(r.error().render());
}

// First pass: which variant the text holds. The whole text is read here, so a syntax error or
// trailing characters anywhere fail before any field is looked at.
Result<size_t> read_tag(std::string_view text) {
  json::JsonReader r(text);
  if (!r.begin_object()) return fail(decode_error(r));
  std::optional<std::string> tag;
  bool more = true;
  std::string_view key;
  while (true) {
    if (!r.next_member(key, more)) return fail(decode_error(r));
    if (!more) break;
    if (key != "type") {
      if (!r.skip_value()) return fail(decode_error(r));
      continue;
    }
    if (tag) {
      r.fail("duplicate field `type`");
      return fail(decode_error(r));
    }
    std::string value;
    r.push_key("type");
    if (!r.read_string(value)) return fail(decode_error(r));
    r.pop_path();
    tag = std::move(value);
  }
  if (!r.finish()) return fail(decode_error(r));
  if (!tag) return fail("missing field `type`");
  for (size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == *tag) return i;
  }
  std::string expected;
  for (auto t : kTags) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", t);
  return fail("unknown variant `{}`, expected one of {}", *tag, expected);
}

// Reads the fields of one variant. Each known key may occur once; unknown keys are skipped.
class FieldReader {
 public:
  explicit FieldReader(std::string_view text) : r_(text) {}

  json::JsonReader& reader() { return r_; }

  bool unsigned_value(uint64_t max, uint64_t& out) {
    if (r_.peek() != json::TokenKind::Number) return r_.fail_type("an unsigned integer");
    json::NumberToken n;
    if (!r_.read_number(n)) return false;
    if (!n.is_integer || n.negative) {
      return r_.fail(fmt::format("invalid value: {}, expected an unsigned integer", n.text));
    }
    if (n.magnitude > max) return r_.fail(fmt::format("invalid value: {}, expected at most {}", n.text, max));
    out = n.magnitude;
    return true;
  }

  bool headers(HeaderList& out) {
    if (!r_.begin_array()) return false;
    bool more = true;
    for (size_t i = 0;; ++i) {
      if (!r_.next_element(more)) return false;
      if (!more) return true;
      r_.push_index(i);
      if (!r_.begin_array()) return false;
      std::pair<std::string, std::string> pair;
      size_t count = 0;
      while (true) {
        if (!r_.next_element(more)) return false;
        if (!more) break;
        if (count == 2) return r_.fail("invalid length 3, expected a header pair of two strings");
        if (!r_.read_string(count == 0 ? pair.first : pair.second)) return false;
        ++count;
      }
      if (count != 2)
        return r_.fail(fmt::format("invalid length {}, expected a header pair of two strings", count));
      r_.pop_path();
      out.push_back(std::move(pair));
    }
  }

 private:
  json::JsonReader r_;
};

// A field of the variant being read: its key, where its value goes, and whether it was seen.
struct Field {
  std::string_view key;
  enum class Kind { Text, Id, Status, Headers } kind;
  void* target;
  bool required = true;
  bool seen = false;
};

Result<void> read_fields(std::string_view text, std::vector<Field>& fields) {
  FieldReader fr(text);
  auto& r = fr.reader();
  if (!r.begin_object()) return fail(decode_error(r));
  bool more = true;
  std::string_view key;
  while (true) {
    if (!r.next_member(key, more)) return fail(decode_error(r));
    if (!more) break;
    Field* field = nullptr;
    for (auto& f : fields) {
      if (f.key == key) field = &f;
    }
    if (!field) {
      if (!r.skip_value()) return fail(decode_error(r));
      continue;
    }
    if (field->seen) {
      r.fail(fmt::format("duplicate field `{}`", field->key));
      return fail(decode_error(r));
    }
    field->seen = true;
    r.push_key(field->key);
    bool ok = false;
    switch (field->kind) {
      case Field::Kind::Text:
        ok = r.read_string(*static_cast<std::string*>(field->target));
        break;
      case Field::Kind::Id:
        ok = fr.unsigned_value(std::numeric_limits<uint64_t>::max(), *static_cast<uint64_t*>(field->target));
        break;
      case Field::Kind::Status: {
        uint64_t v = 0;
        ok = fr.unsigned_value(std::numeric_limits<uint16_t>::max(), v);
        *static_cast<uint16_t*>(field->target) = static_cast<uint16_t>(v);
        break;
      }
      case Field::Kind::Headers:
        ok = fr.headers(*static_cast<HeaderList*>(field->target));
        break;
    }
    if (!ok) return fail(decode_error(r));
    r.pop_path();
  }
  for (const auto& f : fields) {
    if (f.required && !f.seen) return fail("missing field `{}`", f.key);
  }
  return {};
}

using K = Field::Kind;

// The fields point into `frame`, which is handed back once they are read.
Result<Frame> read_into(std::string_view text, Frame& frame, std::vector<Field> fields) {
  auto read = read_fields(text, fields);
  if (!read) return fail(std::move(read.error()));
  return std::move(frame);
}

}  // namespace

std::string_view frame_tag(const Frame& frame) {
  return kTags[frame.index()];
}

std::string encode_frame(const Frame& frame) {
  std::string out;
  json::JsonWriter w(out);
  w.begin_object();
  w.key("type");
  w.string(frame_tag(frame));
  std::visit(FieldWriter{w}, frame);
  w.end_object();
  return out;
}

Result<Frame> decode_frame(std::string_view text) {
  auto tag = read_tag(text);
  if (!tag) return fail(std::move(tag.error()));
  switch (*tag) {
    case 0: {
      Frame f{Register{}};
      auto& v = std::get<Register>(f);
      return read_into(text, f, {{"gatewayId", K::Text, &v.gateway_id}, {"secret", K::Text, &v.secret}});
    }
    case 1: {
      Frame f{Registered{}};
      return read_into(text, f, {{"gateway_id", K::Text, &std::get<Registered>(f).gateway_id}});
    }
    case 2: {
      Frame f{Request{}};
      auto& v = std::get<Request>(f);
      return read_into(text, f,
                       {{"id", K::Id, &v.id},
                        {"method", K::Text, &v.method},
                        {"path", K::Text, &v.path},
                        {"headers", K::Headers, &v.headers},
                        {"body", K::Text, &v.body, false}});
    }
    case 3: {
      Frame f{Response{}};
      auto& v = std::get<Response>(f);
      return read_into(
          text, f,
          {{"id", K::Id, &v.id}, {"status", K::Status, &v.status}, {"headers", K::Headers, &v.headers}});
    }
    case 4: {
      Frame f{Chunk{}};
      auto& v = std::get<Chunk>(f);
      return read_into(text, f, {{"id", K::Id, &v.id}, {"data", K::Text, &v.data}});
    }
    case 5: {
      Frame f{End{}};
      return read_into(text, f, {{"id", K::Id, &std::get<End>(f).id}});
    }
    case 6: {
      Frame f{Failed{}};
      auto& v = std::get<Failed>(f);
      return read_into(text, f, {{"id", K::Id, &v.id}, {"message", K::Text, &v.message}});
    }
    case 7:
      return Frame{Ping{}};
    default:
      return Frame{Pong{}};
  }
}

}  // namespace qv::relay
