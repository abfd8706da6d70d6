#pragma once
// The two writers of the dictation program: protocol events on one descriptor (standard output) and
// diagnostic lines for people on another (standard error). Every line goes out in a single write call,
// so lines from the main executor and from the audio capture thread never interleave.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qv::dictation {

// An event: string keys to string values; written with its keys in ascending order.
using Event = std::map<std::string, std::string>;

// The event's line without its line feed: compact JSON, keys ascending, non-ASCII as UTF-8, a solidus
// written as "\/", control characters escaped. None when a key or value is not valid UTF-8: such an
// event cannot be written faithfully, and the host would rather miss it than read altered text.
std::optional<std::string> event_line(const Event& event);

class Output {
 public:
  Output(int event_fd, int diagnostic_fd) : event_fd_(event_fd), diagnostic_fd_(diagnostic_fd) {}

  // Writes the event and a line feed. Never fails towards the caller: an event that cannot be
  // encoded, and a failed write, are dropped silently.
  void emit(const Event& event) const;
  // Writes "[dictate] " + message + line feed; a failed write is dropped.
  void log(std::string_view message) const;

 private:
  int event_fd_;
  int diagnostic_fd_;
};

}  // namespace qv::dictation
