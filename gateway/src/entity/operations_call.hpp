#pragma once
// The operations model as onboarding code sees it: one prompt in, the reply's text out. The gateway's
// routes build the real one (the operations lane, its key and its client); tests hand in scripts.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"

namespace qv::gateway {

struct OperationsPrompt {
  std::string system;
  std::string user;
  uint32_t max_tokens = 900;
  float temperature = 0.2f;
};

// None when no operations model is configured; else the reply's text (empty when it carries none)
// or why the call failed.
using OperationsModelCall =
    std::function<boost::asio::awaitable<std::optional<Result<std::string>>>(OperationsPrompt prompt)>;

}  // namespace qv::gateway
