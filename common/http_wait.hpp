#pragma once
// The one outgoing client for code that runs on a blocking pool or a terminal and cannot await (a
// breach range lookup, an embedding request, a key set fetch, the onboarding wizard): the transfer
// is the client's own, waited for on the calling thread.

#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/http_client.hpp"

namespace qv {

// The client of callers that are handed none (these, and the key set fetch of external sign-in);
// made on first use, ended at exit.
HttpClient& process_http_client();

// One asynchronous call run to its end on an event loop of the calling thread's own.
template <class T>
Result<T> run_to_end(boost::asio::awaitable<Result<T>> work) {
  boost::asio::io_context io;
  std::optional<Result<T>> out;
  boost::asio::co_spawn(io, std::move(work), [&](const std::exception_ptr& error, Result<T> value) {
    if (!error) out.emplace(std::move(value));
  });
  io.run();
  if (!out) return fail("the request did not complete");
  return std::move(*out);
}

inline Result<HttpResponse> send_and_wait(HttpClient& client, HttpRequest request, HttpLimits limits) {
  return run_to_end(client.send(std::move(request), std::move(limits)));
}
inline Result<HttpResponse> send_and_wait(HttpRequest request, HttpLimits limits) {
  return send_and_wait(process_http_client(), std::move(request), std::move(limits));
}

}  // namespace qv
