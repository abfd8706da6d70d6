#pragma once
// Streaming JSON text writer. Compact, or pretty with two-space indentation and one member per line.
// Strings are written as valid UTF-8 whatever the input holds: invalid bytes become U+FFFD, so text
// from child processes never makes writing fail. Floats are written in their shortest round-trip
// form with a fraction or exponent (0.0); non-finite floats as null.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"

namespace qv::json {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Starts a member of the current object; the next call writes its value.
  void key(std::string_view k);

  void null();
  void boolean(bool v);
  void integer(int64_t v);
  void unsigned_integer(uint64_t v);
  void number(double v);
  // A 32-bit float in the shortest form that reads back as the same float (0.7f gives 0.7).
  void number_f32(float v);
  void string(std::string_view v);
  // A free-form value, written member by member in its own order.
  void value(const Json& v);
  // A value some writer already wrote (compact, valid JSON), copied as it is: a part that stays the
  // same across many documents is written once.
  void raw(std::string_view json_text);

 private:
  void before_value();
  void close(char bracket);
  void newline_indent();

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  // One entry per open array/object: whether it has no element yet.
  std::vector<bool> empty_;
};

// Appends `v` as JSON string content (without quotes), escaping as needed.
void append_escaped(std::string& out, std::string_view v);
// Appends the shortest round-trip form of `v`, always with a fraction or exponent; null when not finite.
void append_float(std::string& out, double v);
// As `append_float`, shortest for a 32-bit float.
void append_float32(std::string& out, float v);

}  // namespace qv::json
