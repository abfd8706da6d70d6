#pragma once
// Models asked for JSON often wrap it in a fenced code block anyway; every reader of such an answer
// unwraps it the same way.

#include <string_view>

namespace qv {

// The text trimmed (Unicode white space); when it opens with "```json" (exactly that label) or "```"
// and what follows ends with "```", the inside, trimmed again; otherwise the trimmed text, an
// unclosed opening fence included.
std::string_view strip_code_fences(std::string_view text);

}  // namespace qv
