// The local Ollama server's streamed answer, one JSON object a line, read through the provider's own
// streaming reader (its line handling is private to the adapter) from a loopback fake of the
// server. Each call is a real HTTP exchange, so this target runs far slower than the pure readers
// (fuzz/ndjson_fuzz.cpp). Whatever the lines hold, the stream must end with Done or Error and say
// nothing after it.

#include <mutex>
#include <string>

#include "common/text.hpp"
#include "fuzz/fuzz_support.hpp"
#include "llm/ollama.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/run_coro.hpp"

namespace {

using namespace qv::llm;
using qv::fuzz::require;

std::mutex body_mutex;
std::string served_body;

qv::test::FakeHttpServer& server() {
  static qv::test::FakeHttpServer fake([](const qv::test::FakeRequest&) {
    std::lock_guard lock(body_mutex);
    return qv::test::FakeResponse{200, "application/x-ndjson", served_body};
  });
  return fake;
}

boost::asio::awaitable<size_t> stream_events(std::string base_url) {
  OllamaProvider provider(std::move(base_url));
  CompletionRequest req;
  req.model = "m";
  req.messages.push_back(ChatMessage{ChatRole::User, "hi"});
  req.stream = true;
  auto stream = co_await provider.stream_complete(std::move(req));
  if (!stream) co_return 0;
  size_t count = 0;
  bool ended = false;
  // NOLINTBEGIN(bugprone-unchecked-optional-access): clang 16 misses the while's own check.
  while (auto event = co_await (*stream)->next()) {
    require(!ended, "the stream goes on after its end");
    ++count;
    if (std::holds_alternative<StreamEvent::Done>(event->value) ||
        std::holds_alternative<StreamEvent::Error>(event->value)) {
      ended = true;
    }
    if (const auto* text = std::get_if<StreamEvent::TextDelta>(&event->value)) {
      require(qv::is_valid_utf8(text->text), "a text delta is not UTF-8");
    }
  }  // NOLINTEND(bugprone-unchecked-optional-access)

  require(ended, "a stream stops without Done or Error");
  co_return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::lock_guard lock(body_mutex);
    served_body.assign(qv::fuzz::bytes(data, size));
  }
  qv::test::run_coro(stream_events(server().base_url()));
  return 0;
}
