#pragma once
// Runs one provider call to its end for tests: a whole answer, or every event of a stream as text.

#include <string>
#include <vector>

#include "llm/provider.hpp"
#include "llm/tests/event_text.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/run_coro.hpp"

namespace qv::llm::test {

// A scripted answer; tests set the cutting and failing members they need afterwards.
inline qv::test::ModelReply reply(int status, std::string content_type, std::string body,
                                  std::vector<size_t> cuts = {}) {
  qv::test::ModelReply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  r.cuts = std::move(cuts);
  return r;
}

inline Result<CompletionResponse> complete_now(LlmProvider& provider, CompletionRequest req) {
  return qv::test::run_coro(provider.complete(std::move(req)));
}

// The stream's events as `event_text` lines; an error when no stream was started.
inline Result<std::vector<std::string>> stream_now(LlmProvider& provider, CompletionRequest req) {
  auto read_all = [](LlmProvider& p,
                     CompletionRequest r) -> boost::asio::awaitable<Result<std::vector<std::string>>> {
    auto stream = co_await p.stream_complete(std::move(r));
    if (!stream) co_return tl::unexpected(stream.error());
    std::vector<std::string> out;
    while (auto event = co_await (*stream)->next()) out.push_back(event_text(*event));
    co_return out;
  };
  return qv::test::run_coro(read_all(provider, std::move(req)));
}

}  // namespace qv::llm::test
