/*
 * Parses, checks, prints and orders the scopes that secrets belong to, and carries them through
 * JSON. Text enters through one parser, which the JSON readers share, so typed and stored scopes
 * follow the same rules. Names are limited to a small ASCII set without a colon, which lets the
 * printed form be parsed back to the same scope. The escaping helpers serve the error messages,
 * where rejected input is quoted.
 */
#include "credentials/scope.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/unicode.hpp"

namespace qv::credentials {

namespace {

// The character as a quoted literal: 'a', '\'', '\n', '\u{7f}'.
std::string escape_char(char32_t c, char quote) {
  std::string out;
  switch (c) {
    case U'\n':
      return "\\n";
    case U'\t':
      return "\\t";
    case U'\r':
      return "\\r";
    case U'\0':
      return "\\0";
    case U'\\':
      return "\\\\";
    default:
      break;
  }
  // Only the quote that surrounds the text is escaped, so an apostrophe stays bare inside a
  // double-quoted string.
  if (c == static_cast<char32_t>(quote)) return std::string("\\") + quote;
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
  append_utf8(out, c);
  return out;
}

std::string quoted_char(char32_t c) {
  return "'" + escape_char(c, '\'') + "'";
}

std::string quoted_string(std::string_view s) {
  std::string out = "\"";
  for (const auto& ch : utf8_chars(s)) out += escape_char(ch.code, '"');
  return out + "\"";
}

// The first character of `s` (whole, when it is multi-byte) at byte `i`.
char32_t char_at(std::string_view s, size_t i) {
  // `i` must be the start of a character. The validators ensure this by stopping at the first byte
  // they refuse, when all earlier bytes were ASCII: for "aé" that is byte 1, and the message names
  // é whole.
  auto chars = utf8_chars(s.substr(i));
  return chars.empty() ? 0 : chars.front().code;
}

bool ascii_alnum(char c) {
  // Plain ranges keep the answer independent of the locale, and bytes of multi-byte characters
  // fall outside them.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

Status validate_name(std::string_view name) {
  if (name.empty()) return fail("scope name must not be empty");
  // size() counts bytes, which equals characters for any name that passes the loop below.
  if (name.size() > 128) return fail("scope name must be 128 characters or fewer");
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!ascii_alnum(c) && c != '.' && c != '_' && c != '-') {
      return fail("scope name may not contain {}; use letters, digits, '.', '_' or '-'",
                  quoted_char(char_at(name, i)));
    }
  }
  return {};
}

Status validate_env_key(std::string_view name) {
  if (name.empty()) return fail("environment variable name must not be empty");
  if (name.size() > 256) return fail("environment variable name must be 256 characters or fewer");
  // Reading name[0] relies on the empty check above. "A.B_1" passes, while "1A" fails here and
  // "A-B" fails in the loop, since a dash is allowed in scope names but not here.
  if (name[0] >= '0' && name[0] <= '9') return fail("environment variable name must not start with a digit");
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!ascii_alnum(c) && c != '_' && c != '.') {
      return fail("environment variable name may not contain {}", quoted_char(char_at(name, i)));
    }
  }
  return {};
}

Result<Scope> Scope::entity(std::string_view id) {
  if (auto ok = validate_name(id); !ok) return tl::unexpected(ok.error());
  return Scope(Kind::Entity, std::string(id));
}

Result<Scope> Scope::from_str(std::string_view text) {
  // Only the outside is trimmed: " entity:a1 " is accepted, but "entity: a1" fails because the
  // name then holds a space.
  std::string_view t = trim_unicode(text);
  if (t.empty()) return Scope();
  // "global" matches in any case, while the prefixes below are case-sensitive, so "Entity:a1" is
  // an unknown scope.
  if (ascii_iequals(t, "global")) return Scope();
  for (auto [prefix, kind] : {std::pair{std::string_view("entity:"), Kind::Entity},
                              std::pair{std::string_view("project:"), Kind::Project}}) {
    if (t.starts_with(prefix)) {
      std::string_view id = t.substr(prefix.size());
      // A prefix with nothing after it is reported as an empty name, not as an unknown scope.
      if (auto ok = validate_name(id); !ok) return tl::unexpected(ok.error());
      return Scope(kind, std::string(id));
    }
  }
  return fail("unknown scope {}; expected \"global\", \"entity:<id>\" or \"project:<name>\"",
              quoted_string(t));
}

// The result reads back through from_str, and the JSON map below uses it as its key, so the
// prefixes in both methods must stay the same.
std::string Scope::to_string() const {
  switch (kind_) {
    case Kind::Global:
      return "global";
    case Kind::Entity:
      return "entity:" + id_;
    case Kind::Project:
      return "project:" + id_;
  }
  return "global";
}

// For display only; from_str does not accept this form.
std::string Scope::label() const {
  switch (kind_) {
    case Kind::Global:
      return "Global";
    case Kind::Entity:
      return "Entity \u00b7 " + id_;
    case Kind::Project:
      return "Project \u00b7 " + id_;
  }
  return "Global";
}

std::vector<Scope> Scope::resolution_order() const {
  // Global stands alone here so that it is not searched twice. Any other scope comes before it, so
  // the more specific one is met first: entity:a1, then global.
  if (kind_ == Kind::Global) return {Scope()};
  return {*this, Scope()};
}

std::strong_ordering operator<=>(const Scope& a, const Scope& b) {
  // Kinds sort by their enumerator values, so reordering the enum changes the order of scopes.
  // Within a kind the ids compare as bytes, which puts "a10" before "a9".
  if (a.kind_ != b.kind_) return static_cast<int>(a.kind_) <=> static_cast<int>(b.kind_);
  int c = a.id_.compare(b.id_);  // std::string compares bytes as unsigned char
  return c < 0   ? std::strong_ordering::less
         : c > 0 ? std::strong_ordering::greater
                 : std::strong_ordering::equal;
}

ItemScopeEntry item_scope_entry(const Scope& scope, uint64_t item_count) {
  // The values are positional, and the first two are both text, so a swap would still compile.
  return {scope.to_string(), scope.label(), item_count};
}

}  // namespace qv::credentials

namespace qv::json {

bool Codec<credentials::Scope>::read(JsonReader& r, credentials::Scope& out) {
  return read_parsed_string(r, out, [](std::string_view s) { return credentials::Scope::from_str(s); });
}

void Codec<credentials::ScopedSecrets>::write(JsonWriter& w, const credentials::ScopedSecrets& v) {
  w.begin_object();
  for (const auto& [scope, names] : v) {
    w.key(scope.to_string());
    Codec<std::map<std::string, std::string>>::write(w, names);
  }
  w.end_object();
}

bool Codec<credentials::ScopedSecrets>::read(JsonReader& r, credentials::ScopedSecrets& out) {
  if (r.peek() != TokenKind::Object) return r.fail_type("a map");
  if (!r.begin_object()) return false;
  // Earlier contents are dropped once the object has begun; a failure further on leaves the scopes
  // read so far in `out`.
  out.clear();
  std::string_view key_view;
  bool more = true;
  while (true) {
    if (!r.next_member(key_view, more)) return false;
    if (!more) return true;
    auto scope = credentials::Scope::from_str(key_view);
    if (!scope) return r.fail(scope.error().message());
    // The scope joins the reader's path while its value is read, so an error inside can be placed.
    // The path is popped before `ok` is tested, which keeps it balanced on failure too.
    r.push_key(scope->to_string());
    std::map<std::string, std::string> names;
    bool ok = Codec<std::map<std::string, std::string>>::read(r, names);
    r.pop_path();
    if (!ok) return false;
    // Different keys can name one scope, and the later one replaces the earlier without merging:
    // {"global":{"A":"x"},"":{"B":"y"}} keeps only B.
    out.insert_or_assign(std::move(*scope), std::move(names));
  }
}

}  // namespace qv::json

template <>
struct qv::json::RecordFields<qv::credentials::ItemScopeEntry> {
  using T = qv::credentials::ItemScopeEntry;
  static constexpr std::string_view name = "ItemScopeEntry";
  // All three fields are required, and unlike the secret records this one declares no array form.
  static constexpr auto fields = std::make_tuple(required("scope", &T::scope), required("label", &T::label),
                                                 required("itemCount", &T::itemCount));
};

QV_JSON_RECORD_CODEC(qv::credentials::ItemScopeEntry)
