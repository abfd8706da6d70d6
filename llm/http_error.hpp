#pragma once
// The one error text every HTTP model adapter gives for a non-2xx answer, so that callers which sort
// failures by their text (rate limit, bad key, provider outage) see the same words from each backend.

#include <string_view>

#include "common/result.hpp"

namespace qv::llm {

// "LLM error 429 Too Many Requests: <body>", "LLM error 401 Unauthorized: <body>",
// "LLM error <status> from provider: <body>" for 500-599, "LLM HTTP error <status>: <body>" otherwise,
// where <status> is the code, a space and its standard reason phrase ("<unknown status code>" when the
// code has none). The body is taken unchanged.
Error http_status_error(long status, std::string_view body);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string http_status_line(long status);

}  // namespace qv::llm
