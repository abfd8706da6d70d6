#pragma once
// The bounded channel between a streamed turn's task and its response body: the task waits while
// the channel is full, so a slow client slows the task instead of growing memory, and a client that
// goes away makes the task's next send fail.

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
};

// A channel of `room` lines: its sending end, and the body that yields each line as one chunk and
// ends once the sender closes. Dropping the body makes every later send fail.
struct LineChannelEnds {
  std::unique_ptr<LineSender> sender;
  std::shared_ptr<BodyStream> body;
};
LineChannelEnds make_line_channel(boost::asio::any_io_executor executor, size_t room = kLineChannelRoom);

}  // namespace qv::gateway::chat
