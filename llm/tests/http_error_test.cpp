/*
 * Pins the exact text that http_status_error builds from a status code and a detail text.
 */
#include "llm/http_error.hpp"

#include <gtest/gtest.h>

namespace qv::llm {
namespace {

TEST(HttpStatusError, OneTextPerKindOfStatus) {
  struct Case {
    long status;
    const char* text;
  };
  // A 5xx status adds "from provider", 401 and 429 drop the word HTTP, and the others keep it; 529
  // and 499 have no known reason phrase.
  for (const Case& c : {
           Case{429, "LLM error 429 Too Many Requests: slow down"},
           Case{401, "LLM error 401 Unauthorized: slow down"},
           Case{500, "LLM error 500 Internal Server Error from provider: slow down"},
           Case{503, "LLM error 503 Service Unavailable from provider: slow down"},
           Case{529, "LLM error 529 <unknown status code> from provider: slow down"},
           Case{404, "LLM HTTP error 404 Not Found: slow down"},
           Case{400, "LLM HTTP error 400 Bad Request: slow down"},
           Case{302, "LLM HTTP error 302 Found: slow down"},
           Case{499, "LLM HTTP error 499 <unknown status code>: slow down"},
       }) {
    EXPECT_EQ(http_status_error(c.status, "slow down").message(), c.text);
  }
  // An empty detail still leaves the colon and the space.
  EXPECT_EQ(http_status_error(404, "").message(), "LLM HTTP error 404 Not Found: ");
}

}  // namespace
}  // namespace qv::llm
