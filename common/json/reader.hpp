#pragma once
// Pull parser over JSON text. It sees every member of an object as written, so record readers can
// refuse a repeated key (a DOM parser would silently keep one of them), and every number as written,
// so `1.0` is not taken for an integer. Errors carry the path of the member being read and the
// line and column, in the wording JSON readers customarily use.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"

namespace qv::json {

struct DecodeError {
  // Syntax: the text is not well-formed JSON. Data: well-formed JSON that does not fit the record.
  enum class Kind { Syntax, Data };
  Kind kind = Kind::Data;
  std::string path;     // "loop_config.definitionOfDone", "items[2].id"; empty at the top level
  std::string message;  // "missing field `title`"
  size_t line = 0;
  size_t column = 0;

  // "path: message at line L column C" (no path prefix at the top level).
  std::string render() const;
};

enum class TokenKind { Null, Bool, Number, String, Array, Object, End, Invalid };

// A number token as written.
struct NumberToken {
  std::string_view text;
  bool is_integer = false;  // no fraction, no exponent, and fits in 64 bits
  bool negative = false;
  uint64_t magnitude = 0;  // |value| when is_integer
  double value = 0;        // always set
};

namespace detail {
// The kind of value each first character starts.
inline constexpr std::array<TokenKind, 256> token_kinds() {
  std::array<TokenKind, 256> out{};
  for (auto& k : out) k = TokenKind::Invalid;
  out['n'] = TokenKind::Null;
  out['t'] = TokenKind::Bool;
  out['f'] = TokenKind::Bool;
  out['"'] = TokenKind::String;
  out['['] = TokenKind::Array;
  out['{'] = TokenKind::Object;
  out['-'] = TokenKind::Number;
  for (char c = '0'; c <= '9'; ++c) out[static_cast<unsigned char>(c)] = TokenKind::Number;
  return out;
}
}  // namespace detail

class JsonReader {
 public:
  // Nesting deeper than this is refused, so hostile input cannot exhaust the stack.
  static constexpr int kMaxDepth = 127;

  explicit JsonReader(std::string_view text) : text_(text) {}
  // Reads `text` from its start, as a new reader would, keeping the room this one's path and
  // nesting have grown to: a caller that reads many small documents in turn (a table's rows) spares
  // several allocations per document.
  void reset(std::string_view text);

  // Skips white space and tells what the next value is, without consuming it.
  TokenKind peek() {
    skip_ws();
    if (pos_ >= text_.size()) return TokenKind::End;
    return kTokenKinds[static_cast<unsigned char>(text_[pos_])];
  }

  bool read_null();
  bool read_bool(bool& out);
  bool read_number(NumberToken& out);
  bool read_string(std::string& out);
  // The string's content; valid until the next read.
  bool read_string_view(std::string_view& out);

  // Consumes "{". Then call next_member until `more` is false; after a true `more` read the value.
  bool begin_object();
  bool next_member(std::string_view& key, bool& more);
  // Consumes "[". Then call next_element until `more` is false; after a true `more` read the value.
  bool begin_array();
  bool next_element(bool& more);

  bool skip_value();
  bool read_value(Json& out);
  // Only white space may follow the value.
  bool finish();

  // Records a data error at the current position and path; always returns false.
  bool fail(std::string message);
  // Records a syntax error at the next character (such as surplus elements after a record read from an
  // array); always returns false.
  bool fail_syntax(std::string message) { return syntax_error(std::move(message)); }
  // "invalid type: <what was found>, expected <expected>" for the value at the current position.
  bool fail_type(std::string_view expected);
  bool failed() const { return failed_; }
  const DecodeError& error() const { return error_; }

  // Path of the member being read, for error reports; it is rendered only when an error is
  // recorded. push_key copies the key (the segments past `path_depth_` are kept for their room, so
  // that a key pushed where a longer one was before is copied without an allocation);
  // push_key_view keeps only a view of it, for a caller whose key outlives the matching pop_path
  // (a record's declared keys, a key the caller holds in a string of its own).
  void push_key(std::string_view key) {
    PathSegment& seg = push_segment();
    seg.copy.assign(key);
    seg.key = {};
    seg.copied = true;
    seg.index = SIZE_MAX;
  }
  void push_key_view(std::string_view key) {
    PathSegment& seg = push_segment();
    seg.key = key;
    seg.copied = false;
    seg.index = SIZE_MAX;
  }
  void push_index(size_t index) {
    PathSegment& seg = push_segment();
    seg.index = index;
  }
  void pop_path() { --path_depth_; }

  // Describes the upcoming value the way type errors show it ("integer `5`", "null", "map").
  std::string describe_next();

 private:
  struct PathSegment {
    std::string_view key;  // the key, where it was not copied
    std::string copy;      // the key, where it was
    bool copied = false;
    size_t index = 0;  // SIZE_MAX for a key
  };

  PathSegment& push_segment() {
    if (path_depth_ == path_.size()) path_.emplace_back();
    return path_[path_depth_++];
  }

  bool syntax_error(std::string message);
  bool syntax_error_at(std::string message, size_t pos);
  // Compact text has no white space: the first character is checked here, the rest out of line.
  void skip_ws() {
    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') return;
    skip_ws_run();
  }
  void skip_ws_run();
  bool enter();
  bool scan_number(NumberToken& out);
  bool scan_string(std::string_view& out);
  bool expect_literal(std::string_view lit);
  bool read_value_depth(Json& out);
  void locate(size_t pos, DecodeError& e) const;
  std::string render_path() const;

  static constexpr std::array<TokenKind, 256> kTokenKinds = detail::token_kinds();

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::vector<PathSegment> path_;
  size_t path_depth_ = 0;  // the segments of the member being read
  // Per open container, by its depth: whether its first member/element is still to come. Nesting
  // is bounded, so this is a fixed array, read and written for every member and element.
  std::array<bool, kMaxDepth + 1> first_{};
  std::string scratch_;
  bool failed_ = false;
  DecodeError error_;
};

}  // namespace qv::json
