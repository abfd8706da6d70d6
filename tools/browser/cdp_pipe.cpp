/*
 * Carries DevTools messages over a local stream socket, with a NUL byte ending each one. Bytes
 * that arrive go through the frame reader, which cuts them into whole messages; these wait in a
 * queue that read() empties one at a time before it touches the socket again. A message over the
 * limit closes the connection, after those completed before it have been delivered.
 */
#include <unistd.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/logging.hpp"
#include "tools/browser/cdp_transport.hpp"

namespace qv::tools::browser {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

// A message split over several calls gathers in partial_: feeding "ab" and then "c\0de" appends
// "abc" to the messages and leaves "de" waiting for its NUL.
bool NulFrameReader::feed(std::string_view bytes, std::vector<std::string>& messages) {
  if (refused_) return false;
  while (!bytes.empty()) {
    const size_t end = bytes.find('\0');
    const std::string_view piece = bytes.substr(0, end);
    // Checked before the piece is stored, so partial_ never grows past the limit. The NUL is not
    // counted: a message of exactly max_ bytes passes.
    if (partial_.size() + piece.size() > max_) {
      refused_ = true;
      // Swapping with an empty string gives the memory back, which clear() need not do.
      std::string().swap(partial_);
      return false;
    }
    if (end == std::string_view::npos) {
      partial_.append(piece);
      return true;
    }
    if (partial_.empty()) {
      messages.emplace_back(piece);
    } else {
      partial_.append(piece);
      messages.push_back(std::move(partial_));
      // A moved-from string has an unspecified value, so it is emptied before the next message
      // starts in it.
      partial_.clear();
    }
    bytes.remove_prefix(end + 1);
  }
  return true;
}

namespace {

class PipeTransport final : public CdpTransport {
 public:
  PipeTransport(asio::any_io_executor executor, int fd, size_t max_message_bytes)
      : socket_(std::move(executor)), frames_(max_message_bytes), max_(max_message_bytes) {
    boost::system::error_code ec;
    socket_.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) ::close(fd);  // the first read then reports the connection ended
  }

  asio::awaitable<Result<std::string>> read() override {
    // One socket read may complete several messages or none, hence a queue and a loop.
    while (next_ == ready_.size()) {
      ready_.clear();
      next_ = 0;
      // Reported once; a later read finds the socket closed and says so instead.
      if (refused_) {
        refused_ = false;
        co_return fail("a DevTools message over {} bytes", max_);
      }
      if (!socket_.is_open()) co_return fail("devtools pipe closed");
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_), as_tuple(use_awaitable));
      if (n > 0 && !frames_.feed(std::string_view(buffer_.data(), n), ready_)) {
        static const auto log = qv::logger("browser");
        log->warn("the browser sent a DevTools message over {} bytes; closing the connection", max_);
        // The messages before it are still handed over, the refusal after them.
        refused_ = true;
        abort();
        continue;
      }
      // Messages that came with the end are still handed over; the end is seen by the next read.
      if (ec && next_ == ready_.size()) {
        abort();
        if (ec == asio::error::eof) co_return fail("devtools pipe closed");
        co_return fail("devtools pipe read: {}", ec.message());
      }
    }
    co_return std::move(ready_[next_++]);
  }

  asio::awaitable<Status> write(std::string_view text) override {
    static constexpr char kEnd = '\0';
    // The text is not copied, so the caller must keep it alive until the write completes.
    const std::array<asio::const_buffer, 2> parts{asio::buffer(text.data(), text.size()),
                                                  asio::buffer(&kEnd, 1)};
    auto [ec, n] = co_await asio::async_write(socket_, parts, as_tuple(use_awaitable));
    if (ec) co_return fail("devtools pipe write: {}", ec.message());
    co_return Status();
  }

  void abort() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  asio::local::stream_protocol::socket socket_;
  NulFrameReader frames_;
  size_t max_;
  std::array<char, 64 * 1024> buffer_{};
  std::vector<std::string> ready_;
  size_t next_ = 0;
  bool refused_ = false;
};

}  // namespace

std::unique_ptr<CdpTransport> pipe_transport(asio::any_io_executor executor, int fd,
                                             size_t max_message_bytes) {
  return std::make_unique<PipeTransport>(std::move(executor), fd, max_message_bytes);
}

}  // namespace qv::tools::browser
