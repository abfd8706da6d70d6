#pragma once
// The line protocol of the dictation programs: commands in on standard input, one JSON object per
// line; events out on standard output, one compact JSON object per line with its keys in ascending
// order and every value a string.

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace qv::whisper {

// An event: key → string value. std::map keeps the keys in the ascending order the line needs.
using Event = std::map<std::string, std::string>;

// The event's line without its line feed: standard JSON escaping (quotation mark, reverse solidus,
// control characters), everything else, the solidus and non-ASCII included, as it is. Invalid UTF-8
// is replaced, never thrown over.
std::string event_line(const Event& event);

// Writes the event's line and a line feed to `out` and flushes, holding the one process-wide event
// lock so lines from two threads never interleave. Write errors are ignored.
void emit(const Event& event, std::FILE* out = stdout);

enum class Command { Start, Stop, Quit };

// What one input line says.
struct Blank {};  // empty after trimming: skipped without output
struct Unparseable {
  std::string trimmed;
};  // diagnosed and skipped
using InputLine = std::variant<Blank, Unparseable, Command>;

// Reads one line (its line feed already removed; a carriage return before it is removed here).
InputLine read_command(std::string_view line);

// "[whisper] " + message + line feed on standard error.
void diagnose(std::string_view message);

}  // namespace qv::whisper
