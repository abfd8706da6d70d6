/*
 * Turns the variant inside a StreamEvent into text with one overload per alternative, and maps a
 * sequence in order, so line n of the result belongs to event n.
 */
#pragma once
// Stream events as short lines ("text:Hel", "start:id:name", "delta:id:{}", "end:id", "done",
// "error:message"), so tests compare whole event sequences at a glance.

#include <string>
#include <vector>

#include "llm/provider.hpp"

namespace qv::llm::test {

inline std::string event_text(const StreamEvent& e) {
  // There is no catch-all overload, so std::visit stops compiling when StreamEvent gains an
  // alternative that no overload accepts. Done has no text to show, so its line is the bare word.
  struct Visitor {
    std::string operator()(const StreamEvent::TextDelta& v) const { return "text:" + v.text; }
    std::string operator()(const StreamEvent::ToolCallStart& v) const {
      return "start:" + v.id + ":" + v.name;
    }
    std::string operator()(const StreamEvent::ToolCallDelta& v) const {
      return "delta:" + v.id + ":" + v.fragment;
    }
    std::string operator()(const StreamEvent::ToolCallEnd& v) const { return "end:" + v.id; }
    std::string operator()(const StreamEvent::Done&) const { return "done"; }
    std::string operator()(const StreamEvent::Error& v) const { return "error:" + v.message; }
  };
  return std::visit(Visitor{}, e.value);
}

inline std::vector<std::string> event_texts(const std::vector<StreamEvent>& events) {
  std::vector<std::string> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(event_text(e));
  return out;
}

}  // namespace qv::llm::test
