#pragma once
// A response body that is produced while it is being sent (a model's answer line by line): the
// server writes each chunk as soon as it is had, chunked on HTTP/1.1, and ends the body when the
// stream does. While it waits for a chunk the server watches the connection: a client that leaves is
// told to the stream at once (`abandon`), and dropping the stream tells its producer the same.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace qv::gateway {

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next chunk, or none once the body has ended. Empty chunks are skipped by the server.
  virtual boost::asio::awaitable<std::optional<std::string>> next_chunk() = 0;
  // The client has left while the body was being produced: nothing more will be read, and a
  // `next_chunk` under way may answer none at once. Called at most once, on the connection's
  // executor. The producer should stop now rather than at its next chunk.
  virtual void abandon() {}
};

}  // namespace qv::gateway
