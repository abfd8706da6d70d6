#pragma once
// One model call with a time limit.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "llm/provider.hpp"

namespace qv::gateway {

// The provider's answer (a thrown exception becomes an error), or none when `timeout` passed first.
// The call runs as a task of its own, so a provider that does not heed cancellation cannot hold the
// caller past the limit; its late answer is dropped.
boost::asio::awaitable<std::optional<Result<llm::CompletionResponse>>> complete_within(
    std::shared_ptr<llm::LlmProvider> provider, llm::CompletionRequest request, std::chrono::milliseconds timeout);

}  // namespace qv::gateway
