#include "desktop/dictation/output.hpp"

#include <errno.h>
#include <unistd.h>

#include "common/json/writer.hpp"
#include "common/text.hpp"

namespace qv::dictation {

namespace {

void append_string(std::string& out, std::string_view s) {
  std::string escaped;
  json::append_escaped(escaped, s);
  out += '"';
  // The host's reader was written against a serializer that escapes the solidus; no escape sequence
  // the JSON escaper produces contains one, so every solidus here is a character of the text.
  for (char c : escaped) {
    if (c == '/') out += '\\';
    out += c;
  }
  out += '"';
}

// One write for the whole line; a short write (a pipe under pressure, a signal) continues where it
// stopped, anything else drops the rest of the line.
void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::optional<std::string> event_line(const Event& event) {
  std::string line = "{";
  bool first = true;
  for (const auto& [key, value] : event) {
    if (!is_valid_utf8(key) || !is_valid_utf8(value)) return std::nullopt;
    if (!first) line += ',';
    first = false;
    append_string(line, key);
    line += ':';
    append_string(line, value);
  }
  line += '}';
  return line;
}

void Output::emit(const Event& event) const {
  auto line = event_line(event);
  if (!line) return;
  *line += '\n';
  write_all(event_fd_, *line);
}

void Output::log(std::string_view message) const {
  std::string line = "[dictate] ";
  line += message;
  line += '\n';
  write_all(diagnostic_fd_, line);
}

}  // namespace qv::dictation
