#pragma once
// Turns a server-sent event body that arrives in pieces into its events, wherever the pieces were
// split. Lines end in CRLF, LF or CR alone; "event:" names an event, "data:" lines are joined with
// line feeds, a blank line ends the event; comments (":") and other fields are skipped. Text is
// decoded as UTF-8 with invalid sequences replaced by U+FFFD.

#include <string>
#include <string_view>
#include <vector>

namespace qv::llm {

struct SseEvent {
  std::string event;  // the "event:" field; empty when the event gave none
  std::string data;   // the "data:" lines joined by line feeds

  bool operator==(const SseEvent&) const = default;
};

class SseSplitter {
 public:
  // Appends to `out` every event that `bytes` completes. An event with no "data:" line is dropped,
  // as event-stream readers do.
  void feed(std::string_view bytes, std::vector<SseEvent>& out);
  // At the end of the body: an event whose data arrived but whose blank line did not (a server
  // that closes right after its last line) is still delivered; a partial last line counts.
  void finish(std::vector<SseEvent>& out);

 private:
  void line(std::string_view text, std::vector<SseEvent>& out);
  void dispatch(std::vector<SseEvent>& out);

  std::string pending_;    // bytes of the unfinished line
  bool after_cr_ = false;  // the last byte seen was a CR: a following LF belongs to it
  std::string event_;
  std::string data_;
  bool has_data_ = false;
};

}  // namespace qv::llm
