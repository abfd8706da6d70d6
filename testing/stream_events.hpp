#pragma once
// Stream events as short texts, for tests to compare whole streams at once:
// "text:<t>", "start:<id>:<name>", "delta:<id>:<fragment>", "end:<id>", "done", "error:<message>".

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "llm/provider.hpp"

namespace qv::test {

inline std::string describe(const llm::StreamEvent& event) {
  using E = llm::StreamEvent;
  struct Visitor {
    std::string operator()(const E::TextDelta& e) const { return "text:" + e.text; }
    std::string operator()(const E::ToolCallStart& e) const { return "start:" + e.id + ":" + e.name; }
    std::string operator()(const E::ToolCallDelta& e) const { return "delta:" + e.id + ":" + e.fragment; }
    std::string operator()(const E::ToolCallEnd& e) const { return "end:" + e.id; }
    std::string operator()(const E::Done&) const { return "done"; }
    std::string operator()(const E::Error& e) const { return "error:" + e.message; }
  };
  return std::visit(Visitor{}, event.value);
}

inline std::vector<std::string> describe(const std::vector<llm::StreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

// Every event of `stream` until it ends.
inline boost::asio::awaitable<std::vector<std::string>> drain(llm::EventStream& stream) {
  std::vector<std::string> out;
  for (;;) {
    auto event = co_await stream.next();
    if (!event) break;
    out.push_back(describe(*event));
  }
  co_return out;
}

}  // namespace qv::test
