#pragma once
// Asking a model provider which models it serves: GET <base>/api/tags of a local model server, or
// GET <base>/v1/models of an OpenAI-style service. The credential, test and model-list endpoints all
// list through here, so that one set of rules decides when a key may leave the machine.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/http_client.hpp"
#include "common/result.hpp"

namespace qv::gateway::llm_provider_probe {

struct ProbeLimits {
  std::chrono::milliseconds timeout{20'000};
  // Unset: any address (a base the operator configured). Bases a caller chose get the address guard.
  AddressPolicy address_policy{};
};

// The key variable is "OLLAMA_API_KEY", or the base contains ":11434", or mentions "ollama" in any case.
bool is_ollama_style_base(std::string_view base_url, std::string_view api_key_env);

// `body` trimmed, cut to 240 bytes at a character boundary and followed by "…" when it was longer.
std::string truncate_body(std::string_view body);

// The model ids in the provider's order, or an error text: "HTTP <status>: <start of the body>",
// "unexpected Ollama /api/tags shape", "unexpected OpenAI-style /v1/models shape", the refusal of
// common/key_transport.hpp when the key may not travel to the base, or the transport's own error. Trailing
// "/" of the base are dropped, and a base that ends in "/v1" is asked for "/models" under it. The key goes
// out as a bearer token only to OpenAI-style bases, and only when it is not empty.
boost::asio::awaitable<Result<std::vector<std::string>>> fetch_model_ids(
    HttpClient& http, std::string base_url, std::string api_key, std::string api_key_env, ProbeLimits limits);

}  // namespace qv::gateway::llm_provider_probe
