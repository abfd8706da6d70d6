#pragma once
// Turns the "data:" payloads of an OpenAI-compatible chat-completions stream, one at a time and in
// arrival order, into stream events. It remembers which tool calls are open, by their index in the
// answer, because the later pieces of a call carry only the index and a fragment of its arguments.
// It does no I/O and never fails: a payload it cannot read yields nothing. One parser per answer.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.hpp"

namespace qv::llm {

class StreamParser {
 public:
  // The events of one payload (the text after "data:"; white space around it does not matter).
  // "[DONE]" closes every open call, or gives `Done` when none is open; a chunk's finish reason
  // "stop", "length" or "tool_calls" closes the open calls and, but for "tool_calls", gives `Done`.
  // An error object the service sends instead of a chunk gives `Error` with its message.
  std::vector<StreamEvent> feed_line(std::string_view payload);

  // Whether the answer has been seen to end: a finish reason that ends it, or "[DONE]". A body that
  // stops before that is a cut-off answer, not a short one.
  bool saw_end() const { return saw_end_; }

 private:
  void close_open_calls(std::vector<StreamEvent>& out);

  std::map<uint32_t, std::string> open_calls_;  // index -> the id the call started with
  bool saw_end_ = false;
};

}  // namespace qv::llm
