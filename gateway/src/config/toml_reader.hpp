#pragma once
// The one typed reader of TOML values used by every configuration table (internal to config/).
//
// A record is declared once as a table of its fields in key order:
//   template <> struct TomlRecord<ModePreset> {
//     static constexpr std::string_view name = "ModePreset";
//     static constexpr std::size_t positional_required = 2;   // shortest accepted positional array
//     static constexpr auto fields = std::make_tuple(field("temperature", &ModePreset::temperature), ...);
//   };
// The member's type decides how a value is read and what absence means: std::optional<T> -> absent,
// std::vector<T> -> empty list, anything else -> required ("missing field `id`").
// A record may be written as a table (keys walked in document order), as an array of its values in
// field order (the positional form), or as a date-time, which reads as a table with no known key.
// Errors carry the key path and the position of the offending value. A key no field takes is skipped
// and noted in `unknown`; every key read is noted in `positions`, so that a later check of a value
// can say where it was written.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "common/capabilities.hpp"
#include "common/result.hpp"

namespace qv::gateway::config::toml_read {

struct ReadError {
  std::string message;
  std::vector<std::string> path;  // outermost key first; list indices as "[i]"
  toml::source_position where{};
};

// Key path segments joined as written in messages: "a.b[2].c".
inline std::string dotted(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& seg : segments) {
    if (!out.empty() && !seg.starts_with("[")) out += '.';
    out += seg;
  }
  return out;
}

// A key of the file that no record field takes.
struct UnknownKey {
  std::string path;  // dotted, e.g. "gateway.prot"
  bool is_table = false;
  bool is_string = false;
  bool within_unknown = false;  // below a key that is itself unknown
  toml::source_position where{};
};

template <class R>
struct TomlRecord;

template <class R>
concept Record = requires { TomlRecord<R>::fields; };

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
};
template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member};
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

inline bool is_datetime(const toml::node& n) {
  return n.is_date() || n.is_time() || n.is_date_time();
}

// The date-time's text, as a string value would hold it.
inline std::string datetime_text(const toml::node& n) {
  std::ostringstream s;
  n.visit([&](const auto& v) {
    if constexpr (toml::is_date<decltype(v)> || toml::is_time<decltype(v)> ||
                  toml::is_date_time<decltype(v)>) {
      s << v;
    }
  });
  return s.str();
}

// How a found value is described in an "invalid type" message.
inline std::string describe(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return fmt::format("string \"{}\"", n.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", n.as_integer()->get());
    case toml::node_type::floating_point: {
      std::string text = fmt::format("{}", n.as_floating_point()->get());
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", n.as_boolean()->get());
    case toml::node_type::table:
      return "map";
    case toml::node_type::array:
      return "sequence";
    default:  // date-times read as their text
      return fmt::format("string \"{}\"", datetime_text(n));
  }
}

class Reader {
 public:
  std::optional<ReadError> error;
  std::vector<UnknownKey> unknown;
  // Where each key read was written (its dotted path; list elements as "path[i]").
  std::map<std::string, toml::source_position> positions;

  bool fail(const toml::node& at, std::string message) {
    error = ReadError{std::move(message), {}, at.source().begin};
    return false;
  }
  bool fail_type(const toml::node& at, std::string_view expected) {
    return fail(at, fmt::format("invalid type: {}, expected {}", describe(at), expected));
  }
  // Prefixes the path of the error just raised with `segment`.
  bool within(std::string segment, const toml::source_position* fallback = nullptr) {
    if (error) {
      error->path.insert(error->path.begin(), std::move(segment));
      if (fallback && !error->where) error->where = *fallback;
    }
    return false;
  }

  // ---- scalars ----
  bool read(const toml::node& n, std::string& out) {
    if (!n.is_string()) return fail_type(n, "a string");
    out = n.as_string()->get();
    return true;
  }
  bool read(const toml::node& n, bool& out) {
    if (!n.is_boolean()) return fail_type(n, "a boolean");
    out = n.as_boolean()->get();
    return true;
  }
  bool read(const toml::node& n, float& out) {
    if (n.is_floating_point()) {
      out = static_cast<float>(n.as_floating_point()->get());
      return true;
    }
    if (n.is_integer()) {
      out = static_cast<float>(n.as_integer()->get());
      return true;
    }
    return fail_type(n, "f32");
  }
  bool read(const toml::node& n, std::uint16_t& out) { return read_unsigned(n, out, "u16"); }
  bool read(const toml::node& n, std::uint32_t& out) { return read_unsigned(n, out, "u32"); }
  bool read(const toml::node& n, std::size_t& out) { return read_unsigned(n, out, "usize"); }

  bool read(const toml::node& n, CapabilityId& out) { return read_parsed(n, out, parse_capability); }
  bool read(const toml::node& n, ExecutionLevel& out) { return read_parsed(n, out, parse_execution_level); }

  // ---- containers ----
  template <class T>
  bool read(const toml::node& n, std::optional<T>& out) {
    T value{};
    if (!read(n, value)) return false;
    out = std::move(value);
    return true;
  }

  template <class T>
  bool read(const toml::node& n, std::vector<T>& out) {
    const auto* arr = n.as_array();
    if (!arr) return fail_type(n, "a sequence");
    out.clear();
    for (std::size_t i = 0; i < arr->size(); ++i) {
      T value{};
      const bool ok =
          nested(fmt::format("[{}]", i), (*arr)[i].source().begin, [&] { return read((*arr)[i], value); });
      if (!ok) return within(fmt::format("[{}]", i));
      out.push_back(std::move(value));
    }
    return true;
  }

  template <class V>
  bool read(const toml::node& n, std::map<std::string, V>& out) {
    out.clear();
    if (is_datetime(n)) {
      // Taken as a table of one entry whose value is the date's text; no entry reads from a string.
      V value{};
      const toml::value<std::string> text(datetime_text(n));
      if (!read(text, value)) {
        if (error) error->where = n.source().begin;
        return false;
      }
      return true;
    }
    const auto* table = n.as_table();
    if (!table) return fail_type(n, "a map");
    for (const auto& [key, value_node] : in_document_order(*table)) {
      V value{};
      const bool ok =
          nested(std::string(key->str()), key->source().begin, [&] { return read(*value_node, value); });
      if (!ok) return within(std::string(key->str()), &key->source().begin);
      out.insert_or_assign(std::string(key->str()), std::move(value));
    }
    return true;
  }

  template <Record R>
  bool read(const toml::node& n, R& out) {
    using Def = TomlRecord<R>;
    constexpr std::size_t count = std::tuple_size_v<decltype(Def::fields)>;
    constexpr std::size_t positional = positional_count<Def>(count);
    out = R{};
    if (const auto* arr = n.as_array()) {
      if (arr->size() < Def::positional_required) {
        return fail(n, fmt::format("invalid length {}, expected struct {} with {} element{}", arr->size(),
                                   Def::name, positional, positional == 1 ? "" : "s"));
      }
      bool ok = true;
      std::size_t index = 0;
      std::apply(
          [&](const auto&... f) {
            ((ok = ok && (index >= positional || index >= arr->size() ||
                          read_member((*arr)[index], out.*(f.member), f.key, nullptr)),
              ++index),
             ...);
          },
          Def::fields);
      return ok && check_required<Def>(n, {});
    }
    std::vector<std::string_view> seen;
    if (const auto* table = n.as_table()) {
      for (const auto& [key, value_node] : in_document_order(*table)) {
        const std::string_view name = key->str();
        bool ok = true;
        bool known = false;
        std::apply(
            [&](const auto&... f) {
              ((known = known || f.key == name,
                ok = ok && (f.key != name ||
                            read_member(*value_node, out.*(f.member), f.key, &key->source().begin))),
               ...);
            },
            Def::fields);
        if (!ok) return false;
        if (!known) note_unknown(name, *value_node, key->source().begin);
        seen.push_back(name);
      }
    } else if (!is_datetime(n)) {
      return fail_type(n, fmt::format("struct {}", Def::name));
    }
    return check_required<Def>(n, seen);
  }

 private:
  template <class T>
  bool read_unsigned(const toml::node& n, T& out, std::string_view name) {
    if (!n.is_integer()) return fail_type(n, name);
    const std::int64_t v = n.as_integer()->get();
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) {
      return fail(n, fmt::format("invalid value: integer `{}`, expected {}", v, name));
    }
    out = static_cast<T>(v);
    return true;
  }

  template <class T, class Parse>
  bool read_parsed(const toml::node& n, T& out, Parse parse) {
    if (!n.is_string()) return fail_type(n, "a string");
    auto parsed = parse(n.as_string()->get());
    if (!parsed) return fail(n, parsed.error().message());
    out = *parsed;
    return true;
  }

  template <class M>
  bool read_member(const toml::node& n, M& member, std::string_view key,
                   const toml::source_position* key_at) {
    const bool ok =
        nested(std::string(key), key_at ? *key_at : n.source().begin, [&] { return read(n, member); });
    if (!ok) return within(std::string(key), key_at);
    return true;
  }

  // Reads below `segment` of the current path, noting where it was written.
  template <class F>
  bool nested(std::string segment, const toml::source_position& where, F&& body) {
    at_.push_back(std::move(segment));
    positions.insert_or_assign(dotted(at_), where);
    const bool ok = body();
    at_.pop_back();
    return ok;
  }

  // Notes the key and, for a table, everything below it (so that a secret written into a misspelt
  // table is still found).
  void note_unknown(std::string_view name, const toml::node& value, const toml::source_position& where,
                    bool within_unknown = false) {
    at_.emplace_back(name);
    const auto* arr = value.as_array();
    const bool table = value.is_table() || (arr && !arr->empty() && arr->is_array_of_tables());
    unknown.push_back(UnknownKey{dotted(at_), table, value.is_string(), within_unknown, where});
    if (const auto* t = value.as_table()) {
      for (const auto& [key, inner] : in_document_order(*t))
        note_unknown(key->str(), *inner, key->source().begin, true);
    } else if (table) {
      for (std::size_t i = 0; i < arr->size(); ++i) {
        note_unknown(fmt::format("[{}]", i), (*arr)[i], (*arr)[i].source().begin, true);
      }
    }
    at_.pop_back();
  }

  std::vector<std::string> at_;  // the path of the value being read

  template <class Def>
  static constexpr std::size_t positional_count(std::size_t count) {
    if constexpr (requires { Def::positional_fields; }) {
      return Def::positional_fields;
    } else {
      return count;
    }
  }

  // After the walk: a required field that never appeared fails, naming the first in field order.
  template <class Def>
  bool check_required(const toml::node& n, const std::vector<std::string_view>& seen) {
    std::optional<std::string_view> missing;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using Member = typename member_type<std::remove_cvref_t<decltype(f.member)>>::type;
                if constexpr (!is_optional<Member>::value && !is_vector<Member>::value) {
                  if (!missing && !n.is_array() && std::find(seen.begin(), seen.end(), f.key) == seen.end()) {
                    missing = f.key;
                  }
                }
              }(),
              ...);
        },
        Def::fields);
    if (missing) return fail(n, fmt::format("missing field `{}`", *missing));
    return true;
  }

  template <class P>
  struct member_type;
  template <class R, class M>
  struct member_type<M R::*> {
    using type = M;
  };

  // The table's entries sorted by where their keys stand in the file: toml++ keeps keys sorted, but
  // "the first error" must be the first one the user wrote.
  static std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(const toml::table& t) {
    std::vector<std::pair<const toml::key*, const toml::node*>> out;
    for (const auto& [k, v] : t) out.emplace_back(&k, &v);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      const auto& pa = a.first->source().begin;
      const auto& pb = b.first->source().begin;
      return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    return out;
  }
};

}  // namespace qv::gateway::config::toml_read
