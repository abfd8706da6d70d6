#pragma once
// A response body that is produced while it is being sent (a model's answer line by line): the
// server writes each chunk as soon as it is had, chunked on HTTP/1.1, and ends the body when the
// stream does. Dropping the stream tells its producer that the client is gone.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace qv::gateway {

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next chunk, or none once the body has ended. Empty chunks are skipped by the server.
  virtual boost::asio::awaitable<std::optional<std::string>> next_chunk() = 0;
};

}  // namespace qv::gateway
