#pragma once
// How the hosted model adapters report an answer outside 200-299, one wording for all of them, so
// that callers that classify failures by the text see the same words whichever service answered.

#include <string>
#include <string_view>

namespace qv::llm {

// "LLM error 401 Unauthorized: <body>", "LLM error 429 Too Many Requests: <body>",
// "LLM error <status> from provider: <body>" for 500-599, "LLM HTTP error <status>: <body>" else;
// the status as its number and reason phrase.
std::string llm_http_error_text(int status, std::string_view body);

}  // namespace qv::llm
