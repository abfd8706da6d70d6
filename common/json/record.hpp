#pragma once
// The one way records are read from and written to JSON.
//
// A record is declared once, as a table of its fields in declaration order; reading and writing both
// follow from it:
//
//   template <> struct qv::json::RecordFields<Task> {
//     static constexpr std::string_view name = "Task";
//     static constexpr auto fields = std::make_tuple(
//         required("id", &Task::id),                  // missing -> error; always written
//         optional("entity_id", &Task::entity_id),    // missing or null -> absent; left out when absent
//         defaulted("created_at", &Task::created_at), // missing -> the member's default; always written
//         nullable("owner", &Task::owner),            // like optional, but written as null when absent
//         omit_empty("tags", &Task::tags),            // like defaulted, but left out when empty
//         also_reads(required("created", &Task::created), "createdAt"),  // an older key read as this one
//         rest(&Task::unknown));                      // a Json object that keeps unknown members
//   };
//
// Reading matches keys exactly, skips unknown keys with their values, fails on a declared key given
// twice (naming it), reads null as absent only where the field is optional (elsewhere it is a type
// error), checks integer widths (1.0 is no integer), and after the object names the first missing
// required key in declaration order. Errors carry the path of the failing member.
// Writing puts members in declaration order and leaves absent optionals out.
//
// Enumerations declare their wire strings with EnumWire<E>; other types can specialise Codec<T>.

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "common/result.hpp"

namespace qv::json {

// ---- declarations users specialise ----

template <class T, class Enable = void>
struct Codec;

template <class R>
struct RecordFields;

// Enumerations: `wire` holds the JSON text of each value in declaration order, `names` the enumerator
// names (the diagnostic form), `type_name` the type's name.
template <class E>
struct EnumWire;

template <class R>
concept Record = requires { RecordFields<R>::fields; };

template <class E>
concept WireEnum = std::is_enum_v<E> && requires { EnumWire<E>::wire; };

enum class Presence { Required, Optional, Defaulted, Nullable, OmitEmpty, Rest };

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Presence presence;
  std::string_view alias{};  // a second key read into the same member, never written
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
  return {key, member, Presence::Required};
}
template <class R, class M>
constexpr Field<R, std::optional<M>> optional(std::string_view key, std::optional<M> R::*member) {
  return {key, member, Presence::Optional};
}
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
  return {key, member, Presence::Defaulted};
}
// Like defaulted, but a container member is left out on writing when it is empty.
template <class R, class M>
constexpr Field<R, M> omit_empty(std::string_view key, M R::*member) {
  return {key, member, Presence::OmitEmpty};
}
template <class R, class M>
constexpr Field<R, std::optional<M>> nullable(std::string_view key, std::optional<M> R::*member) {
  return {key, member, Presence::Nullable};
}

// A field that also reads from `alias` (a key older files used); given both, the second is a duplicate.
template <class R, class M>
constexpr Field<R, M> also_reads(Field<R, M> field, std::string_view alias) {
  field.alias = alias;
  return field;
}
// Unknown members of the object, kept in the order read (a later repeat replaces the value in place)
// and written back at this field's position. The member is a Json object.
template <class R>
constexpr Field<R, Json> rest(Json R::*member) {
  return {{}, member, Presence::Rest};
}

// ---- enumerations ----

template <WireEnum E>
constexpr std::string_view to_wire(E e) {
  return EnumWire<E>::wire[static_cast<size_t>(e)];
}

template <WireEnum E>
constexpr std::optional<E> from_wire(std::string_view s) {
  const auto& wire = EnumWire<E>::wire;
  for (size_t i = 0; i < wire.size(); ++i) {
    if (wire[i] == s) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <WireEnum E>
constexpr std::string_view enumerator_name(E e) {
  return EnumWire<E>::names[static_cast<size_t>(e)];
}

// ---- the public entry points ----

template <class T>
void write(JsonWriter& w, const T& v) {
  Codec<T>::write(w, v);
}

template <class T>
bool read(JsonReader& r, T& out) {
  return Codec<T>::read(r, out);
}

// Compact JSON text.
template <class T>
std::string to_json(const T& v) {
  std::string out;
  JsonWriter w(out);
  write(w, v);
  return out;
}

// Two-space indented JSON text with one member per line.
template <class T>
std::string to_json_pretty(const T& v) {
  std::string out;
  JsonWriter w(out, true);
  write(w, v);
  return out;
}

template <class T>
tl::expected<T, DecodeError> decode(std::string_view text) {
  JsonReader r(text);
  T out{};
  if (!read(r, out) || !r.finish()) return tl::unexpected(r.error());
  return out;
}

// Reads one value from JSON text or bytes; only white space may follow it.
template <class T>
Result<T> from_json(std::string_view text) {
  auto decoded = decode<T>(text);
  if (!decoded) return fail(decoded.error().render());
  return std::move(*decoded);
}

// Free-form values go through the same reader as text, so every source follows the same rules.
std::string to_text(const Json& v);
Json parse_text(std::string_view compact_json_we_wrote);

template <class T>
Result<T> from_json_value(const Json& v) {
  return from_json<T>(to_text(v));
}

template <class T>
Json to_json_value(const T& v) {
  return parse_text(to_json(v));
}

// ---- codecs of the basic types ----

template <>
struct Codec<std::string> {
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
  static bool read(JsonReader& r, std::string& out) { return r.read_string(out); }
};

template <>
struct Codec<bool> {
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
  static bool read(JsonReader& r, bool& out) { return r.read_bool(out); }
};

template <>
struct Codec<double> {
  static void write(JsonWriter& w, double v) { w.number(v); }
  static bool read(JsonReader& r, double& out) {
    if (r.peek() != TokenKind::Number) return r.fail_type("f64");
    NumberToken n;
    if (!r.read_number(n)) return false;
    out = n.value;
    return true;
  }
};

// 32-bit floats: any JSON number within the type's range, narrowed; written in the shortest form that
// reads back the same. A number past the range is refused: narrowed it would become infinity, which
// is written as null and could never be read back.
template <>
struct Codec<float> {
  static void write(JsonWriter& w, float v) { w.number_f32(v); }
  static bool read(JsonReader& r, float& out) {
    if (r.peek() != TokenKind::Number) return r.fail_type("f32");
    NumberToken n;
    if (!r.read_number(n)) return false;
    // Below 2^128 - 2^103 a number rounds to a finite float (the shortest form of the largest float
    // reads as a double slightly above it); from there on it would round to infinity.
    constexpr double kRoundsToInfinity = 340282356779733661637539395458142568448.0;
    constexpr double kMax = std::numeric_limits<float>::max();
    if (!(n.value > -kRoundsToInfinity && n.value < kRoundsToInfinity)) {
      return r.fail(fmt::format("invalid value: floating point `{}`, expected f32", n.text));
    }
    out = n.value > kMax    ? std::numeric_limits<float>::max()
          : n.value < -kMax ? -std::numeric_limits<float>::max()
                            : static_cast<float>(n.value);
    return true;
  }
};

template <>
struct Codec<Json> {
  static void write(JsonWriter& w, const Json& v) { w.value(v); }
  static bool read(JsonReader& r, Json& out) { return r.read_value(out); }
};

namespace detail {
template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}
}  // namespace detail

template <class T>
struct Codec<
    T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>>> {
  static void write(JsonWriter& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.integer(static_cast<int64_t>(v));
    } else {
      w.unsigned_integer(static_cast<uint64_t>(v));
    }
  }
  static bool read(JsonReader& r, T& out) {
    constexpr auto name = detail::integer_name<T>();
    if (r.peek() != TokenKind::Number) return r.fail_type(name);
    NumberToken n;
    if (!r.read_number(n)) return false;
    if (!n.is_integer)
      return r.fail(fmt::format("invalid type: floating point `{}`, expected {}", n.text, name));
    bool fits;
    if (n.negative) {
      fits = std::is_signed_v<T> && n.magnitude <= static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1;
    } else {
      fits = n.magnitude <= static_cast<uint64_t>(std::numeric_limits<T>::max());
    }
    if (!fits) return r.fail(fmt::format("invalid value: integer `{}`, expected {}", n.text, name));
    if (n.negative) {
      out = static_cast<T>(0 - n.magnitude);
    } else {
      out = static_cast<T>(n.magnitude);
    }
    return true;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static bool read(JsonReader& r, std::optional<T>& out) {
    if (r.peek() == TokenKind::Null) {
      out.reset();
      return r.read_null();
    }
    return Codec<T>::read(r, out.emplace());
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
  static bool read(JsonReader& r, std::vector<T>& out) {
    if (r.peek() != TokenKind::Array) return r.fail_type("a sequence");
    if (!r.begin_array()) return false;
    out.clear();
    bool more = true;
    for (size_t i = 0;; ++i) {
      if (!r.next_element(more)) return false;
      if (!more) return true;
      r.push_index(i);
      bool ok = Codec<T>::read(r, out.emplace_back());
      r.pop_path();
      if (!ok) return false;
    }
  }
};

namespace detail {
template <class Map>
struct MapCodec {
  using V = typename Map::mapped_type;
  static void write(JsonWriter& w, const Map& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      Codec<V>::write(w, v);
    }
    w.end_object();
  }
  static bool read(JsonReader& r, Map& out) {
    if (r.peek() != TokenKind::Object) return r.fail_type("a map");
    if (!r.begin_object()) return false;
    out.clear();
    std::string_view key_view;
    bool more = true;
    while (true) {
      if (!r.next_member(key_view, more)) return false;
      if (!more) return true;
      std::string key(key_view);
      r.push_key_view(key);
      V value{};
      bool ok = Codec<V>::read(r, value);
      r.pop_path();
      if (!ok) return false;
      out.insert_or_assign(std::move(key), std::move(value));
    }
  }
};
}  // namespace detail

template <class V>
struct Codec<std::map<std::string, V>> : detail::MapCodec<std::map<std::string, V>> {};
template <class V>
struct Codec<std::unordered_map<std::string, V>> : detail::MapCodec<std::unordered_map<std::string, V>> {};

template <WireEnum E>
struct Codec<E> {
  static void write(JsonWriter& w, E v) { w.string(to_wire(v)); }
  static bool read(JsonReader& r, E& out) {
    if (r.peek() != TokenKind::String) return r.fail_type("variant identifier");
    std::string_view s;
    if (!r.read_string_view(s)) return false;
    if (auto v = from_wire<E>(s)) {
      out = *v;
      return true;
    }
    std::string expected;
    for (auto w : EnumWire<E>::wire) {
      if (!expected.empty()) expected += ", ";
      expected += fmt::format("`{}`", w);
    }
    return r.fail(fmt::format("unknown variant `{}`, expected one of {}", s, expected));
  }
};

// For values written as a JSON string and read through a text parser of their own, whose error
// message becomes the reader's error.
template <class T, class Parse>
bool read_parsed_string(JsonReader& r, T& out, Parse&& parse) {
  if (r.peek() != TokenKind::String) return r.fail_type("a string");
  std::string_view s;
  if (!r.read_string_view(s)) return false;
  auto parsed = parse(s);
  if (!parsed) return r.fail(parsed.error().message());
  out = std::move(*parsed);
  return true;
}

// ---- records ----

namespace detail {

template <class R>
constexpr std::string_view record_expected() {
  if constexpr (requires { RecordFields<R>::name; }) {
    return RecordFields<R>::name;
  } else {
    return "a record";
  }
}

template <class R, class M>
void write_field(JsonWriter& w, const R& v, const Field<R, M>& f) {
  const M& m = v.*(f.member);
  if constexpr (std::is_same_v<M, Json>) {
    if (f.presence == Presence::Rest) {
      if (m.is_object()) {
        for (const auto& [k, value] : m.items()) {
          w.key(k);
          w.value(value);
        }
      }
      return;
    }
  }
  if constexpr (requires { m.has_value(); }) {
    if (f.presence == Presence::Optional && !m.has_value()) return;
  }
  if constexpr (requires { m.empty(); }) {
    if (f.presence == Presence::OmitEmpty && m.empty()) return;
  }
  w.key(f.key);
  Codec<M>::write(w, m);
}

// Reads the value of field I.
template <class R, size_t I>
bool read_field_value(JsonReader& r, R& out) {
  constexpr auto& f = std::get<I>(RecordFields<R>::fields);
  using M = std::remove_cvref_t<decltype(out.*(f.member))>;
  return Codec<M>::read(r, out.*(f.member));
}

// Whether two keys are equal, compared in words rather than through a call to memcmp: keys are
// short, and one is compared for nearly every member read.
inline bool same_key(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  auto word = [](const char* at) {
    uint64_t w;
    std::memcpy(&w, at, 8);
    return w;
  };
  auto half = [](const char* at) {
    uint32_t w;
    std::memcpy(&w, at, 4);
    return w;
  };
  if (n >= 8) {
    // Whole words, then the last word, which may overlap the one before.
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (word(p + i) != word(q + i)) return false;
    }
    return word(p + n - 8) == word(q + n - 8);
  }
  if (n >= 4) return half(p) == half(q) && half(p + n - 4) == half(q + n - 4);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

// A record's fields as tables indexed by field number, for finding the field of a key.
template <class R, class Indices>
struct FieldTable;

template <class R, size_t... I>
struct FieldTable<R, std::index_sequence<I...>> {
  static constexpr size_t kCount = sizeof...(I);
  static constexpr std::array<std::string_view, kCount> keys = {std::get<I>(RecordFields<R>::fields).key...};
  static constexpr std::array<std::string_view, kCount> aliases = {
      std::get<I>(RecordFields<R>::fields).alias...};
  // The rest field holds no key of its own.
  static constexpr std::array<bool, kCount> keyed = {
      (std::get<I>(RecordFields<R>::fields).presence != Presence::Rest)...};
  using Reader = bool (*)(JsonReader&, R&);
  static constexpr std::array<Reader, kCount> readers = {&read_field_value<R, I>...};

  // Whether no key or alias is declared twice, so that the one field a key matches can be looked
  // for in any order.
  static constexpr bool distinct = [] {
    std::array<std::string_view, 2 * kCount> names{};
    size_t n = 0;
    for (size_t i = 0; i < kCount; ++i) {
      if (!keyed[i]) continue;
      names[n++] = keys[i];
      if (!aliases[i].empty()) names[n++] = aliases[i];
    }
    for (size_t a = 0; a < n; ++a) {
      for (size_t b = a + 1; b < n; ++b) {
        if (names[a] == names[b]) return false;
      }
    }
    return true;
  }();
  // Per field: whether no field declared before it reads its key, so that a key equal to it is
  // this field's.
  static constexpr std::array<bool, kCount> first_owner = [] {
    std::array<bool, kCount> out{};
    for (size_t i = 0; i < kCount; ++i) {
      out[i] = keyed[i];
      for (size_t j = 0; j < i && out[i]; ++j) {
        if (keyed[j] && (keys[j] == keys[i] || (!aliases[j].empty() && aliases[j] == keys[i])))
          out[i] = false;
      }
    }
    return out;
  }();

  static bool matches(size_t i, std::string_view key) {
    return keyed[i] && (same_key(keys[i], key) || (!aliases[i].empty() && same_key(aliases[i], key)));
  }

  // The field that reads `key` (the first declared, where several would), or kCount. Records are
  // written in declaration order, so the member after field `expected - 1` is most often field
  // `expected`, or one a little after it where optional fields were left out: the search starts
  // there.
  static size_t find(std::string_view key, size_t expected) {
    if constexpr (distinct) {
      for (size_t k = 0; k < kCount; ++k) {
        size_t i = expected + k;
        if (i >= kCount) i -= kCount;
        if (matches(i, key)) return i;
      }
    } else {
      if (first_owner[expected] && same_key(keys[expected], key)) return expected;
      for (size_t i = 0; i < kCount; ++i) {
        if (matches(i, key)) return i;
      }
    }
    return kCount;
  }
};

template <class R, size_t... I>
bool check_required(JsonReader& r, uint64_t seen, std::index_sequence<I...>) {
  bool ok = true;
  (void)((std::get<I>(RecordFields<R>::fields).presence == Presence::Required && !(seen & (uint64_t{1} << I))
              ? (ok = r.fail(fmt::format("missing field `{}`", std::get<I>(RecordFields<R>::fields).key)),
                 true)
              : false) ||
         ...);
  return ok;
}

// Index of the record's rest field, or the field count when it has none.
template <class R, size_t... I>
constexpr size_t rest_index(std::index_sequence<I...>) {
  size_t found = sizeof...(I);
  (void)((std::get<I>(RecordFields<R>::fields).presence == Presence::Rest ? (found = I, true) : false) ||
         ...);
  return found;
}

}  // namespace detail

// The codec every record's field table expands to. Records declared with QV_JSON_CODEC get it compiled
// once, in their own .cpp (QV_JSON_RECORD_CODEC); records local to one file use it through Codec<R>.
template <Record R>
struct RecordCodec {
  static constexpr size_t kFields = std::tuple_size_v<std::remove_cvref_t<decltype(RecordFields<R>::fields)>>;
  static_assert(kFields <= 64, "records hold at most 64 fields");
  using Indices = std::make_index_sequence<kFields>;

  static void write(JsonWriter& w, const R& v) {
    w.begin_object();
    std::apply([&](const auto&... f) { (detail::write_field(w, v, f), ...); }, RecordFields<R>::fields);
    w.end_object();
  }

  static bool read(JsonReader& r, R& out) {
    if constexpr (requires { RecordFields<R>::array_form; }) {
      if (RecordFields<R>::array_form && r.peek() == TokenKind::Array) return read_array(r, out);
    }
    if (r.peek() != TokenKind::Object)
      return r.fail_type(fmt::format("struct {}", detail::record_expected<R>()));
    if (!r.begin_object()) return false;
    constexpr size_t kRest = detail::rest_index<R>(Indices{});
    using Table = detail::FieldTable<R, Indices>;
    uint64_t seen = 0;
    size_t expected = 0;  // the field most likely to come next
    std::string_view key;
    bool more = true;
    ObjectBuilder unknown_members;  // stays empty unless the record keeps unknown members
    while (true) {
      if (!r.next_member(key, more)) return false;
      if (!more) break;
      const size_t i = Table::find(key, expected);
      if (i < kFields) {
        const uint64_t bit = uint64_t{1} << i;
        if (seen & bit) return r.fail(fmt::format("duplicate field `{}`", Table::keys[i]));
        seen |= bit;
        r.push_key_view(Table::keys[i]);
        const bool ok = Table::readers[i](r, out);
        r.pop_path();
        if (!ok) return false;
        expected = i + 1 < kFields ? i + 1 : 0;
      } else {
        if constexpr (kRest < kFields) {
          std::string unknown(key);
          Json value;
          r.push_key_view(unknown);
          const bool ok = r.read_value(value);
          r.pop_path();
          if (!ok) return false;
          unknown_members.set(std::move(unknown), std::move(value));
        } else if (!r.skip_value()) {
          return false;
        }
      }
    }
    if constexpr (kRest < kFields) {
      if (!unknown_members.empty()) {
        Json& kept = out.*(std::get<kRest>(RecordFields<R>::fields).member);
        if (!kept.is_object() || kept.empty()) {
          kept = unknown_members.take();
        } else {
          Json extra = unknown_members.take();
          for (auto& [k, v] : extra.items()) set_member(kept, k, std::move(v));
        }
      }
    }
    return detail::check_required<R>(r, seen, Indices{});
  }

  // Records that declare `array_form = true` also read from an array of their values in declaration
  // order. The one rule of its length: a value left off at the end takes its field's default only
  // where the field has one (defaulted, omit_empty); a required or optional field holds its place
  // (an optional one as null), so a short array is not read as a record whose last values were
  // never sent. A record whose form lets its last optional values be left off says from how many
  // values on (`array_min_values`). A value beyond the last field is a syntax error.
  static bool read_array(JsonReader& r, R& out) {
    if (!r.begin_array()) return false;
    bool more = true;
    size_t count = 0;
    bool ok = true;
    auto read_one = [&](const auto& f) {
      if (!ok || !more || f.presence == Presence::Rest) return;
      if (!r.next_element(more)) {
        ok = false;
        return;
      }
      if (!more) return;
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      r.push_index(count);
      ok = Codec<M>::read(r, out.*(f.member));
      r.pop_path();
      ++count;
    };
    std::apply([&](const auto&... f) { (read_one(f), ...); }, RecordFields<R>::fields);
    if (!ok) return false;
    if (more) {
      if (!r.next_element(more)) return false;
      if (more) return r.fail_syntax("trailing characters");
      return true;
    }
    // The length reported is the index of the first required field the array lacks; the defaulted
    // ones before it are filled in.
    size_t missing = kFields;
    size_t i = 0;
    size_t optional_from = kFields;  // optional values at and after this position may be left off
    if constexpr (requires { RecordFields<R>::array_min_values; })
      optional_from = RecordFields<R>::array_min_values;
    auto holds_its_place = [&](Presence p) {
      return p == Presence::Required ||
             ((p == Presence::Optional || p == Presence::Nullable) && i < optional_from);
    };
    std::apply(
        [&](const auto&... f) {
          ((missing = (missing == kFields && i >= count && holds_its_place(f.presence)) ? i : missing, ++i),
           ...);
        },
        RecordFields<R>::fields);
    if constexpr (requires { RecordFields<R>::array_needs_every_value; }) {
      // Some callers read an array strictly by position: a short array is refused even where the
      // missing values are optional.
      size_t positional = 0;
      std::apply([&](const auto&... f) { ((positional += f.presence == Presence::Rest ? 0 : 1), ...); },
                 RecordFields<R>::fields);
      if (RecordFields<R>::array_needs_every_value && count < positional && missing == kFields)
        missing = count;
    }
    if constexpr (requires { RecordFields<R>::array_min_values; }) {
      // Others need their leading values and let only the last few be missing.
      if (count < RecordFields<R>::array_min_values && missing == kFields) missing = count;
    }
    if (missing < kFields) {
      // Some stored formats report how many values the array held instead.
      size_t reported = missing;
      if constexpr (requires { RecordFields<R>::array_length_counts_values; }) {
        if (RecordFields<R>::array_length_counts_values) reported = count;
      }
      return r.fail(fmt::format("invalid length {}, expected struct {} with {} element{}", reported,
                                detail::record_expected<R>(), kFields, kFields == 1 ? "" : "s"));
    }
    return true;
  }
};

template <Record R>
struct Codec<R> : RecordCodec<R> {};

}  // namespace qv::json

// Declares the codec of record `T` in its header (after the struct, at global scope), so that files
// that read or write it only call it. Its field table and the one expansion of the codec live in the
// record's .cpp, after the RecordFields specialisation:
//
//   // task.hpp                        // task.cpp
//   struct Task { ... };               template <> struct qv::json::RecordFields<Task> { ... };
//   QV_JSON_CODEC(qv::gateway::Task);  QV_JSON_RECORD_CODEC(qv::gateway::Task)
#define QV_JSON_CODEC(T)                                      \
  template <>                                                 \
  struct qv::json::Codec<T> {                                 \
    static void write(::qv::json::JsonWriter& w, const T& v); \
    static bool read(::qv::json::JsonReader& r, T& out);      \
  }

#define QV_JSON_RECORD_CODEC(T)                                           \
  void qv::json::Codec<T>::write(::qv::json::JsonWriter& w, const T& v) { \
    ::qv::json::RecordCodec<T>::write(w, v);                              \
  }                                                                       \
  bool qv::json::Codec<T>::read(::qv::json::JsonReader& r, T& out) {      \
    return ::qv::json::RecordCodec<T>::read(r, out);                      \
  }
