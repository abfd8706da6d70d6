/*
 * Pulls values out of a JSON text one token at a time, without building a tree unless read_value
 * is asked for one. Typed reads look at the next token with peek, then scan it and move pos_ past
 * it; objects and arrays are walked by a begin call followed by next_member or next_element until
 * `more` comes back false, with each announced value consumed in between. A method that returns
 * false has left an error in error_, and the first one recorded is kept until reset. Strings come
 * back as views into the text or into the shared scratch_ buffer. finish is the last step, as
 * reading one value does not look at what follows it.
 */
#include "common/json/reader.hpp"

#include <charconv>

#include <fmt/format.h>

#include "common/json/utf8.hpp"
#include "common/text.hpp"

namespace qv::json {

namespace {

bool is_ws(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Encodes one code point in one to four bytes, six payload bits per continuation byte: U+20AC
// becomes E2 82 AC. It does not check for surrogates or values above 0x10FFFF; scan_string rules
// both out before calling.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// The path prefix appears for data errors below the root; syntax errors have their path cleared
// and start with the message.
std::string DecodeError::render() const {
  std::string out;
  if (!path.empty()) {
    out += path;
    out += ": ";
  }
  out += message;
  out += fmt::format(" at line {} column {}", line, column);
  return out;
}

// The text is viewed, not copied, so it must outlive the reading and any string view taken from
// it. first_ needs no clearing, because each begin call sets the entry of its own depth.
void JsonReader::reset(std::string_view text) {
  text_ = text;
  pos_ = 0;
  depth_ = 0;
  path_depth_ = 0;
  failed_ = false;
  error_ = DecodeError{};
}

void JsonReader::skip_ws_run() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

void JsonReader::locate(size_t pos, DecodeError& e) const {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < pos && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  e.line = line;
  e.column = pos - line_start;
}

std::string JsonReader::render_path() const {
  std::string out;
  for (size_t i = 0; i < path_depth_; ++i) {
    const PathSegment& seg = path_[i];
    // SIZE_MAX in `index` marks an object key; any other value is an array position. Key items,
    // index 2 and key name give "items[2].name".
    if (seg.index == SIZE_MAX) {
      if (!out.empty()) out += '.';
      out += seg.copied ? std::string_view(seg.copy) : seg.key;
    } else {
      out += fmt::format("[{}]", seg.index);
    }
  }
  return out;
}

bool JsonReader::syntax_error_at(std::string message, size_t pos) {
  // The first error wins: callers further up may report again while unwinding, and must not
  // replace the precise cause.
  if (failed_) return false;
  failed_ = true;
  error_.kind = DecodeError::Kind::Syntax;
  error_.message = std::move(message);
  error_.path.clear();
  locate(pos, error_);
  return false;
}

bool JsonReader::syntax_error(std::string message) {
  // Names the byte at pos_ itself; at the end of the text there is none, so the position stays on
  // the last byte.
  return syntax_error_at(std::move(message), pos_ < text_.size() ? pos_ + 1 : pos_);
}

// For text that is valid JSON but not what the caller wanted. Unlike a syntax error it carries the
// path, and it reports pos_ as it stands, so a caller that has consumed the value points at its
// last byte.
bool JsonReader::fail(std::string message) {
  if (failed_) return false;
  failed_ = true;
  error_.kind = DecodeError::Kind::Data;
  error_.message = std::move(message);
  error_.path = render_path();
  locate(pos_, error_);
  return false;
}

// Names the next value for a message and puts pos_ back, so the value can still be read or
// skipped. A scan that fails here has already recorded its syntax error, and the general word
// returned then goes unused by fail_type.
std::string JsonReader::describe_next() {
  switch (peek()) {
    case TokenKind::Null:
      return "null";
    case TokenKind::Bool:
      return fmt::format("boolean `{}`", text_[pos_] == 't' ? "true" : "false");
    case TokenKind::Number: {
      size_t save = pos_;
      NumberToken n;
      bool ok = scan_number(n);
      pos_ = save;
      if (!ok) return "number";
      if (n.is_integer) return fmt::format("integer `{}`", n.text);
      return fmt::format("floating point `{}`", n.text);
    }
    case TokenKind::String: {
      size_t save = pos_;
      std::string_view s;
      bool ok = scan_string(s);
      std::string out = ok ? fmt::format("string \"{}\"", s) : "string";
      pos_ = save;
      return out;
    }
    case TokenKind::Array:
      return "sequence";
    case TokenKind::Object:
      return "map";
    default:
      return "value";
  }
}

// The description is taken before skip_value moves past the value. If the value is itself
// malformed, or there is none, skip_value fails and its syntax error stands instead of the type
// error. For {"n":true} read as a number, the error lands on column 9, the last letter of true.
bool JsonReader::fail_type(std::string_view expected) {
  if (failed_) return false;
  std::string found = describe_next();
  // Report the position after the offending value, as readers customarily do.
  if (!skip_value()) return false;
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool JsonReader::expect_literal(std::string_view lit) {
  if (text_.substr(pos_, lit.size()) != lit) {
    // Finds where the text departs from the literal: "nul" runs out and is an EOF error, while
    // "nulx" is blamed on column 4. What follows a complete literal is left to the next step, so
    // "nullx" fails there.
    size_t i = pos_;
    while (i < text_.size() && i - pos_ < lit.size() && text_[i] == lit[i - pos_]) ++i;
    if (i >= text_.size()) return syntax_error_at("EOF while parsing a value", text_.size());
    return syntax_error_at("expected ident", i + 1);
  }
  pos_ += lit.size();
  return true;
}

bool JsonReader::read_null() {
  if (peek() != TokenKind::Null) return fail_type("unit");
  return expect_literal("null");
}

bool JsonReader::read_bool(bool& out) {
  if (peek() != TokenKind::Bool) return fail_type("a boolean");
  if (text_[pos_] == 't') {
    out = true;
    return expect_literal("true");
  }
  out = false;
  return expect_literal("false");
}

// Checks the JSON number grammar by hand, then picks the representation. pos_ moves on success
// alone; `out` is reset at the start, and its text is a view into the input.
bool JsonReader::scan_number(NumberToken& out) {
  const size_t start = pos_;
  size_t i = pos_;
  const size_t n = text_.size();
  out = NumberToken{};
  if (i < n && text_[i] == '-') {
    out.negative = true;
    ++i;
  }
  if (i >= n) return syntax_error_at("EOF while parsing a value", n);
  if (text_[i] < '0' || text_[i] > '9') return syntax_error_at("invalid number", i + 1);
  bool overflow = false;
  uint64_t mag = 0;
  if (text_[i] == '0') {
    ++i;
    // JSON allows no leading zeros: "01" fails at column 2.
    if (i < n && text_[i] >= '0' && text_[i] <= '9') return syntax_error_at("invalid number", i + 1);
  } else {
    while (i < n && text_[i] >= '0' && text_[i] <= '9') {
      uint64_t d = static_cast<uint64_t>(text_[i] - '0');
      // Tests before multiplying whether mag * 10 + d would pass UINT64_MAX. With mag
      // 1844674407370955161 a 5 still fits and a 6 does not. The product may then wrap, which does
      // no harm because the flag keeps mag from being used.
      if (mag > (UINT64_MAX - d) / 10) overflow = true;
      mag = mag * 10 + d;
      ++i;
    }
  }
  bool integral = true;
  if (i < n && text_[i] == '.') {
    integral = false;
    ++i;
    if (i >= n) return syntax_error_at("EOF while parsing a value", n);
    if (text_[i] < '0' || text_[i] > '9') return syntax_error_at("invalid number", i + 1);
    while (i < n && text_[i] >= '0' && text_[i] <= '9') ++i;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    integral = false;
    ++i;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (i >= n) return syntax_error_at("EOF while parsing a value", n);
    if (text_[i] < '0' || text_[i] > '9') return syntax_error_at("invalid number", i + 1);
    while (i < n && text_[i] >= '0' && text_[i] <= '9') ++i;
  }
  out.text = text_.substr(start, i - start);
  // Integers keep their exact magnitude from -2^63 up to 2^64 - 1. A whole number outside that
  // range, such as -9223372036854775809, falls to the other branch and becomes a double, losing
  // precision rather than failing.
  if (integral && !overflow && (!out.negative || mag <= (uint64_t{1} << 63))) {
    out.is_integer = true;
    out.magnitude = mag;
    out.value = out.negative ? -static_cast<double>(mag) : static_cast<double>(mag);
  } else {
    auto res = std::from_chars(out.text.data(), out.text.data() + out.text.size(), out.value);
    // A number too large for a double, such as 1e999, is refused instead of becoming infinity.
    if (res.ec == std::errc::result_out_of_range) {
      return syntax_error_at("number out of range", i);
    }
  }
  pos_ = i;
  return true;
}

bool JsonReader::read_number(NumberToken& out) {
  if (peek() != TokenKind::Number) return fail_type("a number");
  return scan_number(out);
}

// Works in two passes. The first looks for the closing quote and, if it meets no backslash,
// returns a view straight into the text without copying. At the first backslash the second pass
// takes over, starting from what was already checked, and builds the decoded string in scratch_.
// Both passes refuse raw control characters and malformed UTF-8, and pos_ moves on success alone.
bool JsonReader::scan_string(std::string_view& out) {
  // pos_ is at the opening quote.
  size_t i = pos_ + 1;
  const size_t n = text_.size();
  const size_t start = i;
  bool escaped = false;
  while (true) {
    i = detail::skip_plain_ascii(text_, i);
    if (i >= n) return syntax_error_at("EOF while parsing a string", n);
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '"') break;
    if (c == '\\') {
      escaped = true;
      break;
    }
    if (c < 0x20)
      return syntax_error_at("control character (\\u0000-\\u001F) found while parsing a string", i + 1);
    if (c >= 0x80) {
      size_t len = detail::utf8_sequence_length(text_, i);
      if (len == 0) return syntax_error_at("invalid unicode code point", i + 1);
      i += len;
    } else {
      ++i;
    }
  }
  if (!escaped) {
    out = text_.substr(start, i - start);
    pos_ = i + 1;
    return true;
  }
  // `i` is still on the backslash, so the plain part before it is copied whole and decoding
  // resumes there.
  scratch_.assign(text_.data() + start, i - start);
  while (true) {
    if (i >= n) return syntax_error_at("EOF while parsing a string", n);
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '"') break;
    if (c < 0x20)
      return syntax_error_at("control character (\\u0000-\\u001F) found while parsing a string", i + 1);
    if (c >= 0x80) {
      size_t len = detail::utf8_sequence_length(text_, i);
      if (len == 0) return syntax_error_at("invalid unicode code point", i + 1);
      scratch_.append(text_.data() + i, len);
      i += len;
      continue;
    }
    if (c != '\\') {
      scratch_ += static_cast<char>(c);
      ++i;
      continue;
    }
    ++i;
    if (i >= n) return syntax_error_at("EOF while parsing a string", n);
    const char e = text_[i++];
    switch (e) {
      case '"':
        scratch_ += '"';
        break;
      case '\\':
        scratch_ += '\\';
        break;
      case '/':
        scratch_ += '/';
        break;
      case 'b':
        scratch_ += '\b';
        break;
      case 'f':
        scratch_ += '\f';
        break;
      case 'n':
        scratch_ += '\n';
        break;
      case 'r':
        scratch_ += '\r';
        break;
      case 't':
        scratch_ += '\t';
        break;
      case 'u': {
        // Reads four hex digits in either case and advances the shared `i` past them; the length
        // test comes first so that no digit is read beyond the text.
        auto read_hex4 = [&](uint32_t& v) -> bool {
          if (i + 4 > n) return syntax_error_at("EOF while parsing a string", n);
          v = 0;
          for (int k = 0; k < 4; ++k) {
            int h = hex_digit_value(text_[i]);
            if (h < 0) return syntax_error_at("invalid escape", i + 1);
            v = (v << 4) | static_cast<uint32_t>(h);
            ++i;
          }
          return true;
        };
        uint32_t cp = 0;
        if (!read_hex4(cp)) return false;
        // A low surrogate is valid just as the second half of a pair, so one met first is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax_error_at("lone leading surrogate in hex escape", i);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i + 2 > n || text_[i] != '\\' || text_[i + 1] != 'u') {
            return syntax_error_at("unexpected end of hex escape", i + 1);
          }
          i += 2;
          uint32_t lo = 0;
          if (!read_hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return syntax_error_at("lone leading surrogate in hex escape", i);
          // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The
          // largest pair gives 0x10FFFF, the top of Unicode.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(scratch_, cp);
        break;
      }
      default:
        return syntax_error_at("invalid escape", i);
    }
  }
  // This view holds until the next string with an escape is scanned, which overwrites scratch_. A
  // caller that reads on must copy it first.
  out = scratch_;
  pos_ = i + 1;
  return true;
}

bool JsonReader::read_string_view(std::string_view& out) {
  if (peek() != TokenKind::String) return fail_type("a string");
  return scan_string(out);
}

bool JsonReader::read_string(std::string& out) {
  std::string_view v;
  if (!read_string_view(v)) return false;
  out.assign(v.data(), v.size());
  return true;
}

// Bounds both the index into first_ and the recursion of skip_value and read_value_depth, so
// deeply nested input ends in an error rather than a stack overflow.
bool JsonReader::enter() {
  if (depth_ >= kMaxDepth) return syntax_error("recursion limit exceeded");
  ++depth_;
  return true;
}

bool JsonReader::begin_object() {
  if (peek() != TokenKind::Object) return fail_type("a map");
  if (!enter()) return false;
  ++pos_;
  // Each depth has its own flag, so a nested container does not disturb the comma handling of the
  // one around it.
  first_[depth_] = true;
  return true;
}

// Moves to the next key and past its colon, leaving the value for the caller, who must consume it
// before calling again. With `more` false the brace has been taken, the depth is lowered and `key`
// is untouched. The key may view scratch_, so reading the value can invalidate it.
bool JsonReader::next_member(std::string_view& key, bool& more) {
  skip_ws();
  if (pos_ >= text_.size()) return syntax_error_at("EOF while parsing an object", text_.size());
  char c = text_[pos_];
  const bool first = first_[depth_];
  if (c == '}') {
    ++pos_;
    --depth_;
    more = false;
    return true;
  }
  // A comma is required before every member but the first, and one directly before the brace is
  // refused: {"a":1,} fails as a trailing comma, while {,} fails as a missing key.
  if (!first) {
    if (c != ',') return syntax_error("expected `,` or `}`");
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return syntax_error_at("EOF while parsing a value", text_.size());
    c = text_[pos_];
    if (c == '}') return syntax_error("trailing comma");
  }
  if (c != '"') return syntax_error("key must be a string");
  if (!scan_string(key)) return false;
  skip_ws();
  if (pos_ >= text_.size()) return syntax_error_at("EOF while parsing an object", text_.size());
  if (text_[pos_] != ':') return syntax_error("expected `:`");
  ++pos_;
  first_[depth_] = false;
  more = true;
  return true;
}

bool JsonReader::begin_array() {
  if (peek() != TokenKind::Array) return fail_type("a sequence");
  if (!enter()) return false;
  ++pos_;
  first_[depth_] = true;
  return true;
}

// Stops in front of an element without checking that one is there: in [1,,2] the second comma
// passes here and is refused by whichever read comes next. As with next_member, the element must
// be consumed before the next call.
bool JsonReader::next_element(bool& more) {
  skip_ws();
  if (pos_ >= text_.size()) return syntax_error_at("EOF while parsing a list", text_.size());
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    more = false;
    return true;
  }
  if (!first_[depth_]) {
    if (c != ',') return syntax_error("expected `,` or `]`");
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return syntax_error_at("EOF while parsing a value", text_.size());
    if (text_[pos_] == ']') return syntax_error("trailing comma");
  }
  first_[depth_] = false;
  more = true;
  return true;
}

// Runs the same scans as a real read, so a skipped value must still be well-formed. It also
// overwrites scratch_ when it passes a string with escapes.
bool JsonReader::skip_value() {
  switch (peek()) {
    case TokenKind::Null:
      return expect_literal("null");
    case TokenKind::Bool:
      return expect_literal(text_[pos_] == 't' ? "true" : "false");
    case TokenKind::Number: {
      NumberToken n;
      return scan_number(n);
    }
    case TokenKind::String: {
      std::string_view s;
      return scan_string(s);
    }
    case TokenKind::Array: {
      if (!begin_array()) return false;
      bool more = true;
      while (true) {
        if (!next_element(more)) return false;
        if (!more) return true;
        if (!skip_value()) return false;
      }
    }
    case TokenKind::Object: {
      if (!begin_object()) return false;
      bool more = true;
      std::string_view key;
      while (true) {
        if (!next_member(key, more)) return false;
        if (!more) return true;
        if (!skip_value()) return false;
      }
    }
    case TokenKind::End:
      return syntax_error_at("EOF while parsing a value", text_.size());
    case TokenKind::Invalid:
      return syntax_error("expected value");
  }
  return false;
}

bool JsonReader::read_value(Json& out) {
  return read_value_depth(out);
}

// Builds the tree by calling itself for each element and member. On failure `out` may hold a
// partial result, for instance an array with the elements read so far, so it has a meaning just
// when true is returned.
bool JsonReader::read_value_depth(Json& out) {
  switch (peek()) {
    case TokenKind::Null:
      out = nullptr;
      return expect_literal("null");
    case TokenKind::Bool: {
      bool b;
      if (!read_bool(b)) return false;
      out = b;
      return true;
    }
    case TokenKind::Number: {
      NumberToken n;
      if (!scan_number(n)) return false;
      if (n.is_integer) {
        if (n.negative) {
          // Subtracting in unsigned arithmetic wraps and the cast gives the negative value: 5
          // becomes 2^64 - 5, then -5. This also covers 2^63, which could not be negated as an
          // int64_t.
          out = static_cast<int64_t>(0 - n.magnitude);
        } else {
          out = n.magnitude;
        }
      } else {
        out = n.value;
      }
      return true;
    }
    case TokenKind::String: {
      std::string_view s;
      if (!scan_string(s)) return false;
      out = std::string(s);
      return true;
    }
    case TokenKind::Array: {
      if (!begin_array()) return false;
      out = Json::array();
      bool more = true;
      while (true) {
        if (!next_element(more)) return false;
        if (!more) return true;
        Json element;
        if (!read_value_depth(element)) return false;
        out.push_back(std::move(element));
      }
    }
    case TokenKind::Object: {
      if (!begin_object()) return false;
      ObjectBuilder members;
      bool more = true;
      std::string_view key_view;
      while (true) {
        if (!next_member(key_view, more)) return false;
        if (!more) {
          out = members.take();
          return true;
        }
        // The copy must come before the member is read, since an escaped string inside it would
        // overwrite the scratch_ that key_view may point into.
        std::string key(key_view);
        Json member;
        if (!read_value_depth(member)) return false;
        // A repeated key in free-form data keeps its first place and takes the last value.
        members.set(std::move(key), std::move(member));
      }
    }
    case TokenKind::End:
      return syntax_error_at("EOF while parsing a value", text_.size());
    case TokenKind::Invalid:
      return syntax_error("expected value");
  }
  return false;
}

// Accepts trailing whitespace and nothing else: after reading the 1 of "1 2" it fails at column 3.
bool JsonReader::finish() {
  skip_ws();
  if (pos_ < text_.size()) return syntax_error("trailing characters");
  return true;
}

}  // namespace qv::json
