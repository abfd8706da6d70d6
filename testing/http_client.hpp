#pragma once
// A small blocking HTTP/1.1 client for tests, talking to a server on 127.0.0.1.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::gateway::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  HeaderList headers;  // as received
  std::string body;

  // The first header named `name` (case-insensitive), or empty.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// Keeps one keep-alive connection, opening a new one when the server has closed it. Every request
// is bounded in time. Transport failures (refused, reset, timed out) throw std::runtime_error.
class GatewayClient {
 public:
  explicit GatewayClient(std::uint16_t port);
  ~GatewayClient();
  GatewayClient(const GatewayClient&) = delete;
  GatewayClient& operator=(const GatewayClient&) = delete;

  HttpReply get(std::string_view target, const HeaderList& headers = {});
  // Sends `body` with a Content-Length (none for an empty body with GET or HEAD), or chunked when
  // `headers` set Transfer-Encoding. A HEAD reply is read without a body, as HTTP requires.
  HttpReply request(std::string_view method, std::string_view target, std::string body = {},
                    const HeaderList& headers = {});

  // How many connections this client has opened so far.
  int connections_opened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::gateway::test
