/*
 * Unwraps a fenced answer without copying: the result is a view into the caller's text.
 */
#include "common/code_fence.hpp"

#include "common/unicode.hpp"

namespace qv {

std::string_view strip_code_fences(std::string_view text) {
  constexpr std::string_view kFence = "```";
  const std::string_view trimmed = trim_unicode(text);
  std::string_view inner;
  // Tested before the bare fence, which also matches here and would leave "json" in the inside.
  if (trimmed.starts_with("```json")) {
    inner = trimmed.substr(7);
  } else if (trimmed.starts_with(kFence)) {
    inner = trimmed.substr(kFence.size());
  } else {
    return trimmed;
  }
  if (inner.size() >= kFence.size() && inner.ends_with(kFence)) {
    return trim_unicode(inner.substr(0, inner.size() - kFence.size()));
  }
  return trimmed;
}

}  // namespace qv
