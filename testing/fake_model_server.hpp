#pragma once
// A scripted model service on 127.0.0.1 for tests of the model adapters: it answers each request
// with the next scripted reply (JSON, an event stream, line-delimited JSON, an error) and can cut
// the body into pieces anywhere (mid-line, mid-character), pause between pieces, stall, or close
// the connection early. It records every request it got.
//
//   FakeModelServer server;
//   server.push(ModelReply::events(FakeModelServer::sse({"{...}", "[DONE]"})).cut_at({7, 30}));
//   adapter(server.base_url()) ...;
//   server.requests()[0].body;
//
// Bodies are sent chunked, one chunk per piece, with Connection: close.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_http_server.hpp"
#include "testing/waits.hpp"

namespace qv::test {

struct ModelReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // Offsets (ascending) at which the body is cut into separately written pieces.
  std::vector<size_t> cuts;
  // A pause after each piece but the last.
  std::chrono::milliseconds gap{0};
  // After this many body bytes nothing more is written; the connection stays open until the client
  // goes away or the server stops.
  std::optional<size_t> stall_after;
  // After this many body bytes the connection is closed without ending the body.
  std::optional<size_t> close_after;
  // While this flag is set, nothing after the first piece is written: a test releases the rest once
  // it has seen what the first piece caused.
  std::shared_ptr<std::atomic<bool>> hold;

  // The usual shapes, to be refined with the setters below.
  static ModelReply json(std::string body, int status = 200);
  static ModelReply text(int status, std::string body);
  static ModelReply events(std::string body);  // text/event-stream
  static ModelReply lines(std::string body);   // application/x-ndjson
  // A whole (unstreamed) OpenAI-style chat completion: one assistant choice with `content`, usage of
  // 12 + 9 tokens, finish reason "stop".
  static ModelReply chat_completion(const std::string& content, const std::string& model = "fake-model");
  ModelReply cut_at(std::vector<size_t> offsets, std::chrono::milliseconds pause = {}) &&;
  ModelReply stall_after_bytes(size_t n) &&;
  ModelReply close_after_bytes(size_t n) &&;
  ModelReply held_after_first_piece(std::shared_ptr<std::atomic<bool>> flag) &&;
};

class FakeModelServer {
 public:
  using Handler = std::function<ModelReply(const FakeRequest&)>;

  // Answers from the queue of pushed replies; with the queue empty, from `handler`, or else with
  // 500 and the text "no scripted reply". Listens at once; throws std::runtime_error when it cannot.
  explicit FakeModelServer(Handler handler = {});
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  void push(ModelReply reply);
  // Requests for which `matches` holds are answered by `answer` before the queue is looked at, and
  // are kept apart from `requests()`: a gateway's background calls (its scheduled check-ins) then
  // neither take a test's scripted replies nor show among the requests the test counts.
  void answer_aside(std::function<bool(const FakeRequest&)> matches, Handler answer);
  // The requests answered aside so far.
  size_t aside_count() const;
  uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // Every request received so far, in order.
  std::vector<FakeRequest> requests() const;
  // Connections that the client closed before the server had finished with them (a dropped
  // stream, a time-out while the server stalled).
  size_t connections_dropped_by_client() const;
  // Blocks until that count reaches `n` or `within` passes; answers whether it did.
  bool wait_for_dropped(size_t n, std::chrono::milliseconds within = patience()) const;

  // "data: <payload>\n\n" for each payload, in order.
  static std::string sse(const std::vector<std::string>& payloads);
  // Each line followed by "\n".
  static std::string ndjson(const std::vector<std::string>& lines);
  // Offsets 1, 2, … body_size - 1: every byte position.
  static std::vector<size_t> every_byte(size_t body_size);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::test
