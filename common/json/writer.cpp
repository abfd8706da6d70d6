/*
 * Appends JSON text to a string the caller owns, which must outlive the writer. Each value first
 * passes through before_value(), which places the comma and line break unless key() has just done
 * so. The empty_ stack holds one flag per open container, and its depth also sets the indentation.
 * Begin and end calls must therefore pair up, and each key() needs one value after it.
 */
#include "common/json/writer.hpp"

#include <charconv>
#include <cmath>

#include "common/json/utf8.hpp"

namespace qv::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Copies unchanged stretches in one append: v[run_start, i) is the pending run, flushed before
// anything is substituted. For a"b the run a goes out, then the escaped quote, then b by the last
// flush.
void append_escaped(std::string& out, std::string_view v) {
  size_t run_start = 0;
  size_t i = 0;
  auto flush = [&] { out.append(v.data() + run_start, i - run_start); };
  while (i < v.size()) {
    i = detail::skip_plain_ascii(v, i);
    if (i >= v.size()) break;
    const auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t n = detail::utf8_sequence_length(v, i);
      if (n != 0) {
        i += n;
        continue;
      }
      flush();
      // One replacement per bad byte, as i moves by one: a three-byte sequence cut short after two
      // bytes gives two U+FFFD.
      out += "\xEF\xBF\xBD";
      ++i;
      run_start = i;
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
    run_start = i;
  }
  flush();
}

namespace {

// Shortest round-trip form at the value's own precision, always with a fraction or exponent.
template <class F>
void append_shortest(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  out += text;
  // to_chars writes 1.0 as 1, which would read back as an integer; 1e+30 already has its exponent
  // and stays.
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

}  // namespace

void append_float(std::string& out, double v) {
  append_shortest(out, v);
}

// Must not go through double: 0.7f widened would come out as 0.699999988079071.
void append_float32(std::string& out, float v) {
  append_shortest(out, v);
}

void JsonWriter::newline_indent() {
  out_ += '\n';
  out_.append(empty_.size() * 2, ' ');
}

// After a key the separator is already written, so just the flag is cleared. At top level nothing
// is added, so successive top-level values run together.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  if (pretty_) newline_indent();
}

// Needs an open object, since empty_.back() is undefined on an empty stack.
void JsonWriter::key(std::string_view k) {
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  if (pretty_) newline_indent();
  out_ += '"';
  append_escaped(out_, k);
  out_ += pretty_ ? "\": " : "\":";
  after_key_ = true;
}

void JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  // Pushed after before_value(), so the comma and indentation are those of the parent.
  empty_.push_back(true);
}

void JsonWriter::close(char bracket) {
  const bool was_empty = empty_.back();
  // Popped before the line break, so the bracket lines up with the parent's level; an empty
  // container stays {} or [] even when pretty.
  empty_.pop_back();
  if (pretty_ && !was_empty) newline_indent();
  out_ += bracket;
}

void JsonWriter::end_object() {
  close('}');
}

void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  empty_.push_back(true);
}

void JsonWriter::end_array() {
  close(']');
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
}

void JsonWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void JsonWriter::integer(int64_t v) {
  before_value();
  // Ample room: the longest 64-bit integer, sign included, takes 20 characters.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::unsigned_integer(uint64_t v) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::number(double v) {
  before_value();
  append_float(out_, v);
}

void JsonWriter::number_f32(float v) {
  before_value();
  append_float32(out_, v);
}

void JsonWriter::string(std::string_view v) {
  before_value();
  out_ += '"';
  append_escaped(out_, v);
  out_ += '"';
}

// Recurses once per nesting level, so stack use grows with the depth of v.
void JsonWriter::value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      null();
      break;
    case Json::value_t::boolean:
      boolean(v.get<bool>());
      break;
    case Json::value_t::number_integer:
      integer(v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      unsigned_integer(v.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      number(v.get<double>());
      break;
    case Json::value_t::string:
      string(v.get_ref<const std::string&>());
      break;
    case Json::value_t::binary:
      // JSON has no form for raw bytes, so their content is dropped.
      null();
      break;
    case Json::value_t::array:
      begin_array();
      for (const auto& e : v) value(e);
      end_array();
      break;
    case Json::value_t::object:
      begin_object();
      for (const auto& [k, e] : v.items()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

}  // namespace qv::json
