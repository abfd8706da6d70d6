#pragma once
// A streamed answer of the gateway read line by line as it arrives (chunked transfer decoded here),
// so a test can act between two lines. Each wait for bytes is bounded; running out of time throws
// std::runtime_error.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/value.hpp"
#include "testing/waits.hpp"

namespace qv::gateway::test {

class LineStream {
 public:
  // Connects to 127.0.0.1:`port`, posts `body` as JSON to `target` with the bearer `token` and reads
  // the answer's head.
  LineStream(uint16_t port, const std::string& target, const std::string& body, const std::string& token,
             std::chrono::milliseconds wait = qv::test::patience());
  // Connects likewise and sends a GET of `target` (an event stream) instead.
  struct Get {};
  LineStream(Get, uint16_t port, const std::string& target, const std::string& token,
             std::chrono::milliseconds wait = qv::test::patience());
  ~LineStream();
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;

  int status() const { return status_; }
  const std::string& head() const { return head_; }
  bool chunked() const { return chunked_; }

  // The next line of the body without its line feed; none once the body has ended.
  std::optional<std::string> next_line();
  // Every remaining line, each parsed as JSON.
  std::vector<Json> rest();

 private:
  void open(uint16_t port, const std::string& request);
  bool decode_chunk();
  bool fill();

  int fd_ = -1;
  std::chrono::milliseconds wait_;
  std::string raw_;
  std::string body_;
  std::string head_;
  int status_ = 0;
  bool chunked_ = false;
  bool ended_ = false;
};

}  // namespace qv::gateway::test
