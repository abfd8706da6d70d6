#pragma once
// A model provider for tests: answers from a queue of scripted responses or errors, in order, and
// records every request it was given. Safe to share between tasks.

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "llm/provider.hpp"

namespace qv::test {

class ScriptedProvider : public llm::LlmProvider {
 public:
  ScriptedProvider() = default;
  explicit ScriptedProvider(std::vector<Result<llm::CompletionResponse>> script) {
    for (auto& r : script) script_.push_back(std::move(r));
  }

  // Queues one more answer.
  void push(llm::CompletionResponse response) {
    std::lock_guard lock(mutex_);
    script_.emplace_back(std::move(response));
  }
  // Queues one failure with `message`.
  void push_error(std::string message) {
    std::lock_guard lock(mutex_);
    script_.emplace_back(fail(std::move(message)));
  }

  // The next scripted entry; once the script is used up, the error "scripted provider has no more answers".
  boost::asio::awaitable<Result<llm::CompletionResponse>> complete(llm::CompletionRequest req) override {
    Result<llm::CompletionResponse> next = fail("scripted provider has no more answers");
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(req));
      if (!script_.empty()) {
        next = std::move(script_.front());
        script_.pop_front();
      }
    }
    co_return std::move(next);
  }

  std::string provider_name() const override { return "scripted"; }

  // Copies of the requests received so far, in order.
  std::vector<llm::CompletionRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  size_t remaining() const {
    std::lock_guard lock(mutex_);
    return script_.size();
  }

  // Helpers to build answers.
  static llm::CompletionResponse text(std::string content, std::string model = "scripted-model") {
    llm::CompletionResponse r;
    r.content = std::move(content);
    r.model = std::move(model);
    return r;
  }
  static llm::CompletionResponse calls(std::vector<ToolCall> tool_calls,
                                       std::string model = "scripted-model") {
    llm::CompletionResponse r;
    r.tool_calls = std::move(tool_calls);
    r.model = std::move(model);
    return r;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Result<llm::CompletionResponse>> script_;
  std::vector<llm::CompletionRequest> requests_;
};

}  // namespace qv::test
