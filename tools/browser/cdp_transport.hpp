#pragma once
// What carries one DevTools connection's messages: the pipe of a browser launched here, or the
// WebSocket of one already running that the operator pointed us at. Whole messages go in and come
// out; every call comes from the connection's strand, with at most one read and one write under way.
//
// Asio's sockets stay out of this header.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"

namespace qv::tools::browser {

// A page's screenshot or the text of a large document arrives as one message.
inline constexpr size_t kCdpMaxMessageBytes = 256u << 20;

class CdpTransport {
 public:
  virtual ~CdpTransport() = default;
  // The next whole message; an error once the connection has ended.
  virtual boost::asio::awaitable<Result<std::string>> read() = 0;
  virtual boost::asio::awaitable<Status> write(std::string_view text) = 0;
  // Ends the connection at once: a read or write under way fails.
  virtual void abort() = 0;
};

// The browser side of a pipe connection: started with `--remote-debugging-pipe`, a browser reads
// the messages on its descriptor 3 and writes its own on 4, each message a JSON text ended by a
// NUL byte. `fd` is our end of the socket pair the browser holds as both; the transport owns it.
// A socket rather than a pipe: writing to a browser that died fails instead of raising SIGPIPE.
std::unique_ptr<CdpTransport> pipe_transport(boost::asio::any_io_executor executor, int fd,
                                             size_t max_message_bytes = kCdpMaxMessageBytes);

// Cuts what the pipe delivers, in whatever pieces the reads return, into its messages.
class NulFrameReader {
 public:
  explicit NulFrameReader(size_t max_message_bytes) : max_(max_message_bytes) {}

  // Appends to `messages` every message that `bytes` completes, in order, without the NUL. False
  // once a message (ended or not) is longer than the limit: the stream is refused from there on,
  // since nothing after it can be trusted to start a message.
  bool feed(std::string_view bytes, std::vector<std::string>& messages);

 private:
  size_t max_;
  std::string partial_;
  bool refused_ = false;
};

}  // namespace qv::tools::browser
