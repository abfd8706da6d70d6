#pragma once
// One model call with a time limit.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "llm/provider.hpp"

namespace qv::gateway {

// The provider's answer (a thrown exception becomes an error), or none when `timeout` passed first.
// The call runs as a task of its own, so a provider that does not heed cancellation cannot hold the
// caller past the limit; its late answer is dropped.
boost::asio::awaitable<std::optional<Result<llm::CompletionResponse>>> complete_within(
    std::shared_ptr<llm::LlmProvider> provider, llm::CompletionRequest request,
    std::chrono::milliseconds timeout);

// Whether a failed call's error says the model was down, overloaded or out of reach for a while (a
// 5xx or 429 answer in the adapters' one wording, a time-out, a refused, reset or empty connection,
// a request that went out and got no answer, as the client marks it), so that the same call may
// well answer later; a refusal of the request itself (a key, a model, a body) is not.
bool is_transient_model_error(const Error& error);

}  // namespace qv::gateway
