#pragma once
// The WebSocket under a DevTools connection: one text message in, one out. Beast's WebSocket
// templates are the costliest code of the browser to compile, so they are instantiated here alone.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "common/result.hpp"

namespace qv::tools::browser {

class CdpSocket {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  // Connects to `host`:`port` (10 s limit) and upgrades to a WebSocket on `target`; every operation
  // of the socket then runs on `strand`.
  static boost::asio::awaitable<Result<std::unique_ptr<CdpSocket>>> open(Strand strand, std::string host,
                                                                          std::string port, std::string target);
  ~CdpSocket();

  // The next whole message, into `text`.
  boost::asio::awaitable<boost::system::error_code> read(std::string& text);
  boost::asio::awaitable<boost::system::error_code> write(const std::string& text);
  // Shuts the connection down; reads and writes under way fail. Call on the strand.
  void close();

  struct Impl;

 private:
  explicit CdpSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::tools::browser
