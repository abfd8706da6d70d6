#pragma once
// A DevTools protocol connection to a Chrome-family browser: over the pipe of a browser launched
// here, or the WebSocket of one already running. Commands are sent with increasing ids and answered
// in any order; events go to every subscriber. Target sessions are "flattened": a command or event
// of one tab carries that tab's session id.
//
// Beast stays out of this header.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/json/value.hpp"
#include "common/result.hpp"

namespace qv::tools::browser {

class CdpConnection {
 public:
  // Called on the connection's reader with each event message (the whole object: "method",
  // "params", and "sessionId" for a tab's events); once with null when the connection ends. It must
  // not block: longer work goes to a task of its own.
  using EventHandler = std::function<void(const Json& message)>;

  // `ws_url` is the browser's "ws://host:port/devtools/browser/<id>" address.
  static boost::asio::awaitable<Result<std::shared_ptr<CdpConnection>>> connect(std::string ws_url);

  // Over the DevTools pipe of a browser started with `--remote-debugging-pipe`: `fd` is our end of
  // the socket pair it holds as its descriptors 3 and 4 (see `pipe_transport`), owned from here.
  static std::shared_ptr<CdpConnection> over_pipe(boost::asio::any_io_executor executor, int fd);

  ~CdpConnection();

  // Sends `method` with `params` (to the tab of `session_id` when not empty) and waits for its
  // answer's "result". Fails on an error answer (its message), a closed connection or the time-out.
  // `method` and `session_id` must outlive the call (literals, or variables of the caller).
  boost::asio::awaitable<Result<Json>> call(std::string_view method, Json params, std::string_view session_id,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(30));

  uint64_t subscribe(EventHandler handler);
  void unsubscribe(uint64_t id);

  bool is_open() const;
  // Closes the connection; pending calls fail and subscribers see the end.
  void close();

  struct Impl;

 private:
  explicit CdpConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The WebSocket address of the browser behind `endpoint`: a ws:// address is returned as it is; an
// http:// debugging address is asked for its "json/version" document.
boost::asio::awaitable<Result<std::string>> resolve_cdp_endpoint(std::string endpoint);

}  // namespace qv::tools::browser
