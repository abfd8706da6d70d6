/*
 * Picks the wording by testing from the specific to the general, so order matters little but
 * fall-through does: 503 gets the provider text, 404 the last one.
 */
#include "llm/http_error.hpp"

#include <fmt/format.h>

#include "common/http_client.hpp"

namespace qv::llm {

std::string llm_http_error_text(int status, std::string_view body) {
  if (status == 401) return fmt::format("LLM error 401 Unauthorized: {}", body);
  if (status == 429) return fmt::format("LLM error 429 Too Many Requests: {}", body);
  if (status >= 500 && status <= 599)
    return fmt::format("LLM error {} from provider: {}", http_status_text(status), body);
  return fmt::format("LLM HTTP error {}: {}", http_status_text(status), body);
}

}  // namespace qv::llm
