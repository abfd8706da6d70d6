#pragma once
// Recognises JSON text that is already exactly what writing a record gives, so that stored text of
// that form can be passed on as it stands instead of being read and written again.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/json/record.hpp"

namespace qv::json {

// Whether `text` is the compact JSON that writing the record it reads as gives: members in
// declaration order under their own keys, none missing that writing would put in, no white space,
// each value spelled as the writer spells it. True promises that `to_json(decode<R>(text))` equals
// `text`; false promises nothing (strings with escapes, for one, are not compared). Records that
// keep unknown members are never taken as written.
template <Record R>
bool is_written_form(std::string_view text);

// ---- the mechanics ----

namespace detail {

inline bool lies_in(std::string_view part, std::string_view text) {
  return part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size();
}

// Whether writing leaves field I out when its member holds what reading gives an absent key.
template <class R, size_t I>
bool left_out_when_absent() {
  constexpr auto& f = std::get<I>(RecordFields<R>::fields);
  static const R blank{};
  const auto& m = blank.*(f.member);
  if constexpr (requires { m.has_value(); }) {
    if (f.presence == Presence::Optional) return !m.has_value();
  }
  if constexpr (requires { m.empty(); }) {
    if (f.presence == Presence::OmitEmpty) return m.empty();
  }
  return false;
}

// A value read, and how the writer would spell it; its extent in the text is known once what
// follows it is read.
struct ReadValue {
  size_t start = 0;
  // Set for a string without escapes: read in place, it is its own written spelling (the reader
  // has refused control characters and invalid UTF-8, the only content the writer would change).
  bool plain_string = false;
  size_t plain_end = 0;
  std::string written;  // the writer's spelling of any other value

  bool spelled_as_written(std::string_view text, size_t end) const {
    if (plain_string) return end == plain_end;
    return text.substr(start, end - start) == written;
  }
};

// Reads the value of field I, which starts at `start` unless white space comes first.
template <class R, size_t I>
bool read_value_of(JsonReader& r, std::string_view text, ReadValue& out) {
  constexpr auto& f = std::get<I>(RecordFields<R>::fields);
  using M = std::remove_cvref_t<decltype(std::declval<R&>().*(f.member))>;
  const TokenKind next = r.peek();
  // An optional null reads as absent, which writing leaves out.
  if (next == TokenKind::Null && f.presence == Presence::Optional) return false;
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>) {
    if (next == TokenKind::String) {
      std::string_view s;
      if (!r.read_string_view(s) || !lies_in(s, text)) return false;
      if (f.presence == Presence::OmitEmpty && s.empty()) return false;
      const size_t opening = static_cast<size_t>(s.data() - text.data()) - 1;
      if (opening != out.start) return false;
      out.plain_string = true;
      out.plain_end = opening + s.size() + 2;
      return true;
    }
  }
  M value{};
  if (!Codec<M>::read(r, value)) return false;
  if constexpr (requires { value.empty(); }) {
    if (f.presence == Presence::OmitEmpty && value.empty()) return false;
  }
  JsonWriter w(out.written);
  Codec<M>::write(w, value);
  return true;
}

template <class R>
struct WrittenFormTables {
  using Read = bool (*)(JsonReader&, std::string_view, ReadValue&);
  template <size_t... I>
  static auto readers(std::index_sequence<I...>) {
    return std::array<Read, sizeof...(I)>{&read_value_of<R, I>...};
  }
  template <size_t... I>
  static auto keys(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(RecordFields<R>::fields).key...};
  }
  template <size_t... I>
  static auto left_out(std::index_sequence<I...>) {
    return std::array<bool, sizeof...(I)>{left_out_when_absent<R, I>()...};
  }
};

}  // namespace detail

template <Record R>
bool is_written_form(std::string_view text) {
  using Indices = typename RecordCodec<R>::Indices;
  constexpr size_t kFields = RecordCodec<R>::kFields;
  if constexpr (detail::rest_index<R>(Indices{}) < kFields) {
    return false;
  } else {
    using Tables = detail::WrittenFormTables<R>;
    static const auto readers = Tables::readers(Indices{});
    static const auto keys = Tables::keys(Indices{});
    static const auto left_out = Tables::left_out(Indices{});
    if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
    JsonReader r(text);
    if (!r.begin_object()) return false;
    size_t next = 0;  // the first field that may still come
    bool any = false;
    detail::ReadValue last;
    std::string_view key;
    bool more = true;
    while (true) {
      if (!r.next_member(key, more)) return false;
      if (!more) break;
      // Positions come from what was read in place: the key's quotes, the comma before it, the colon
      // after it; a byte between them that is none of these is white space.
      if (!detail::lies_in(key, text)) return false;
      const size_t opening = static_cast<size_t>(key.data() - text.data()) - 1;
      if (any) {
        if (text[opening - 1] != ',' || !last.spelled_as_written(text, opening - 1)) return false;
      } else if (opening != 1) {
        return false;
      }
      const size_t colon = opening + key.size() + 2;
      if (colon >= text.size() || text[colon] != ':') return false;
      size_t field = next;
      for (; field < kFields && keys[field] != key; ++field) {
        if (!left_out[field]) return false;
      }
      if (field == kFields) return false;
      last = detail::ReadValue{};
      last.start = colon + 1;
      if (!readers[field](r, text, last)) return false;
      any = true;
      next = field + 1;
    }
    for (; next < kFields; ++next) {
      if (!left_out[next]) return false;
    }
    if (!r.finish()) return false;
    // The closing brace is the text's last byte, so the last value ends right before it.
    if (any) return last.spelled_as_written(text, text.size() - 1);
    return text.size() == 2;
  }
}

}  // namespace qv::json
