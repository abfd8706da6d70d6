#include "llm/sse_splitter.hpp"

#include "common/text.hpp"

namespace qv::llm {

void SseSplitter::feed(std::string_view bytes, std::vector<SseEvent>& out) {
  size_t start = 0;
  if (after_cr_ && !bytes.empty()) {
    if (bytes[0] == '\n') start = 1;
    after_cr_ = false;
  }
  while (start <= bytes.size()) {
    size_t end = bytes.find_first_of("\r\n", start);
    if (end == std::string_view::npos) break;
    if (pending_.empty()) {
      line(bytes.substr(start, end - start), out);
    } else {
      pending_.append(bytes.data() + start, end - start);
      line(pending_, out);
      pending_.clear();
    }
    if (bytes[end] == '\r') {
      if (end + 1 == bytes.size()) {
        after_cr_ = true;
      } else if (bytes[end + 1] == '\n') {
        ++end;
      }
    }
    start = end + 1;
  }
  if (start < bytes.size()) pending_.append(bytes.data() + start, bytes.size() - start);
}

void SseSplitter::finish(std::vector<SseEvent>& out) {
  if (!pending_.empty()) {
    std::string last = std::move(pending_);
    pending_.clear();
    line(last, out);
  }
  after_cr_ = false;
  dispatch(out);
}

void SseSplitter::line(std::string_view raw, std::vector<SseEvent>& out) {
  if (raw.empty()) {
    dispatch(out);
    return;
  }
  if (raw[0] == ':') return;
  std::string text = is_valid_utf8(raw) ? std::string(raw) : lossy_utf8(raw);
  std::string_view view(text);
  std::string_view field = view;
  std::string_view value;
  if (size_t colon = view.find(':'); colon != std::string_view::npos) {
    field = view.substr(0, colon);
    value = view.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_.assign(value);
  }
}

void SseSplitter::dispatch(std::vector<SseEvent>& out) {
  if (has_data_) out.push_back(SseEvent{std::move(event_), std::move(data_)});
  event_.clear();
  data_.clear();
  has_data_ = false;
}

}  // namespace qv::llm
