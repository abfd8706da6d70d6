#pragma once
// The time bounds of an HTTP model adapter. Whole answers have a total bound; streams only a
// connect and an idle bound, so that a long streamed answer is never cut while it still flows.

#include <chrono>

namespace qv::llm {

struct AdapterTimeouts {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds total;  // whole answers
  std::chrono::milliseconds idle;   // streams: the longest silence between two pieces
};

}  // namespace qv::llm
