/*
 * Joins each piece to the bytes held over from earlier ones and decodes only whole lines, so
 * pieces must be fed in order and finish called last.
 */
#include "llm/line_splitter.hpp"

#include "common/text.hpp"

namespace qv::llm {

namespace {

std::string decoded(std::string_view line) {
  return is_valid_utf8(line) ? std::string(line) : lossy_utf8(line);
}

}  // namespace

void LineSplitter::feed(std::string_view bytes, std::vector<std::string>& out) {
  size_t start = 0;
  while (true) {
    size_t lf = bytes.find('\n', start);
    if (lf == std::string_view::npos) break;
    if (pending_.empty()) {
      out.push_back(decoded(bytes.substr(start, lf - start)));
    } else {
      pending_.append(bytes.data() + start, lf - start);
      out.push_back(decoded(pending_));
      pending_.clear();
    }
    start = lf + 1;
  }
  // Feeding "ab\ncd" yields "ab" and keeps "cd"; a following "e\n" then yields "cde".
  pending_.append(bytes.data() + start, bytes.size() - start);
}

std::optional<std::string> LineSplitter::finish() {
  if (pending_.empty()) return std::nullopt;
  std::string last = decoded(pending_);
  pending_.clear();
  return last;
}

}  // namespace qv::llm
