/*
 * Reads capabilities and execution levels from text and builds capability lists. Both parsers
 * share one template that trims the text and looks the rest up among the enum's wire strings, so
 * they differ only in the enum and the word in the error. No state is kept between calls.
 */
#include "common/capabilities.hpp"

#include <algorithm>

namespace qv {
namespace {

// Every character with the Unicode White_Space property, as UTF-8. Matching whole encoded sequences
// at either end is exact for well-formed UTF-8: lead bytes never occur as continuation bytes, so a
// match always starts at a character boundary.
static_assert(std::string_view("\u3000") == "\xE3\x80\x80", "narrow literals must be UTF-8");
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

std::string_view trim_white_space(std::string_view s) {
  auto strip = [&](bool front) {
    for (auto ws : kWhiteSpace) {
      if (front ? s.starts_with(ws) : s.ends_with(ws)) {
        front ? s.remove_prefix(ws.size()) : s.remove_suffix(ws.size());
        return true;
      }
    }
    return false;
  };
  while (strip(true)) {
  }
  while (strip(false)) {
  }
  return s;
}

template <class E>
Result<E> parse_wire(std::string_view text, std::string_view what) {
  const auto trimmed = trim_white_space(text);
  if (auto v = json::from_wire<E>(trimmed)) return *v;
  return fail("unknown {}: {}", what, trimmed);
}

}  // namespace

Result<CapabilityId> parse_capability(std::string_view text) {
  return parse_wire<CapabilityId>(text, "capability");
}

Result<ExecutionLevel> parse_execution_level(std::string_view text) {
  return parse_wire<ExecutionLevel>(text, "execution level");
}

std::vector<std::string_view> capability_wire_strings(const std::vector<CapabilityId>& caps) {
  std::vector<std::string_view> out;
  out.reserve(caps.size());
  for (auto c : caps) out.push_back(json::to_wire(c));
  return out;
}

std::vector<CapabilityId> intersect_capabilities(std::vector<CapabilityId> base,
                                                 const std::vector<CapabilityId>& restricting) {
  // An empty `restricting` therefore empties the result; it does not mean "no restriction".
  std::erase_if(base, [&](CapabilityId c) {
    return std::find(restricting.begin(), restricting.end(), c) == restricting.end();
  });
  return base;
}

std::vector<CapabilityId> all_capabilities() {
  std::vector<CapabilityId> out;
  // The enumerators have no explicit values, so index 0 is FsRead and 7 is PublishPublic; the wire
  // table must stay as long as the enum.
  for (size_t i = 0; i < json::EnumWire<CapabilityId>::wire.size(); ++i)
    out.push_back(static_cast<CapabilityId>(i));
  return out;
}

}  // namespace qv
