#pragma once
// Cuts a body that arrives in pieces into lines at line feeds, wherever the pieces were split (in
// the middle of a line or of a UTF-8 character). Line-delimited JSON streams and the "data:" lines
// of event streams are read through it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::llm {

class LineSplitter {
 public:
  // Appends to `out` every line that `bytes` completes, without its line feed (a carriage return
  // before it stays), decoded as UTF-8 with invalid sequences replaced by U+FFFD. Only the bytes of
  // the unfinished line are kept.
  void feed(std::string_view bytes, std::vector<std::string>& out);
  // The bytes after the last line feed as one more line, if there are any; the splitter is empty
  // afterwards.
  std::optional<std::string> finish();

 private:
  std::string pending_;
};

}  // namespace qv::llm
