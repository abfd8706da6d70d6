#pragma once
// The bounded channel between a streamed turn's task and its response body: the task waits while
// the channel is full, so a slow client slows the task instead of growing memory. A client that goes
// away (the body abandoned or dropped before its end) makes every later send fail, and is told to
// whoever waits for it, so the turn can stop at once.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "gateway/src/server/body_stream.hpp"

namespace qv::gateway::chat {

inline constexpr size_t kLineChannelRoom = 128;

// The sending end of a turn's line channel; the receiving end is the response body.
class LineSender {
 public:
  virtual ~LineSender() = default;
  // Waits while the channel is full; false once the client has gone.
  virtual boost::asio::awaitable<bool> send(std::string line) = 0;
  // Ends the lines (waiting for room), so the body ends after the last line sent.
  virtual boost::asio::awaitable<void> close() = 0;
  // Whether the client has gone.
  virtual bool gone() const = 0;
  // Completes once the client has gone (at once when it already has); cancellable.
  virtual boost::asio::awaitable<void> wait_gone() = 0;
};

// A channel of `room` lines: its sending end, and the body that yields each line as one chunk and
// ends once the sender closes. Abandoning the body, or dropping it before its end, makes every later
// send fail and the sender's `wait_gone` complete.
struct LineChannelEnds {
  std::unique_ptr<LineSender> sender;
  std::shared_ptr<BodyStream> body;
};
LineChannelEnds make_line_channel(boost::asio::any_io_executor executor, size_t room = kLineChannelRoom);

}  // namespace qv::gateway::chat
