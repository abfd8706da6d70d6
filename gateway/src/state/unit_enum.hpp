#pragma once
// Enumerations without data are also accepted in the tagged-object form that other writers of these
// records produce: `{"workspace": null}` reads like `"workspace"`. Records whose enumerations must
// take both forms specialise their codec with `UnitEnumCodec`.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/json/record.hpp"

namespace qv::gateway {

template <json::WireEnum E>
struct UnitEnumCodec {
  static void write(json::JsonWriter& w, E v) { w.string(json::to_wire(v)); }

  static bool read(json::JsonReader& r, E& out) {
    using json::TokenKind;
    const auto kind = r.peek();
    if (kind == TokenKind::String) {
      std::string_view s;
      if (!r.read_string_view(s)) return false;
      return take(r, std::string(s), out);
    }
    if (kind != TokenKind::Object) return r.fail_type("variant identifier");
    if (!r.begin_object()) return false;
    std::string_view key_view;
    bool more = true;
    if (!r.next_member(key_view, more)) return false;
    if (!more) return r.fail("invalid type: map with no member, expected variant identifier");
    std::string key(key_view);
    if (!take(r, key, out)) return false;
    if (r.peek() != TokenKind::Null) return r.fail_type(fmt::format("unit variant `{}`", key));
    if (!r.read_null()) return false;
    if (!r.next_member(key_view, more)) return false;
    if (more) return r.fail("invalid length: map with more than one member, expected one variant");
    return true;
  }

 private:
  static bool take(json::JsonReader& r, const std::string& s, E& out) {
    if (auto v = json::from_wire<E>(s)) {
      out = *v;
      return true;
    }
    std::string expected;
    for (auto w : json::EnumWire<E>::wire) {
      if (!expected.empty()) expected += ", ";
      expected += fmt::format("`{}`", w);
    }
    return r.fail(fmt::format("unknown variant `{}`, expected one of {}", s, expected));
  }
};

}  // namespace qv::gateway
