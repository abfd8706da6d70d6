#pragma once
// Moving blocking work (SQLite calls, curl transfers, file I/O, hashing) off the coroutine threads.
// Include only from .cpp files: it brings in Asio.

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/result.hpp"

namespace qv {

namespace detail {

template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<tl::expected<T, Error>> : std::true_type {};

}  // namespace detail

// Work for `run_blocking`: a callable answering a `Result<T>` or a `Status`.
template <class F>
concept BlockingWork = detail::IsResult<std::invoke_result_t<F&>>::value;

// Calls `work` on this thread and answers what it answered, or the exception it threw as a failed
// result: "blocking work threw an exception", caused by the exception's message.
template <BlockingWork F>
std::invoke_result_t<F&> call_catching(F& work) noexcept {
  try {
    return work();
  } catch (const std::exception& e) {
    return tl::unexpected(Error(e.what()).context("blocking work threw an exception"));
  } catch (...) {
    return tl::unexpected(Error("an exception of unknown type").context("blocking work threw an exception"));
  }
}

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor with what `fn` answered.
// An exception thrown by `fn` is answered as a failed result, as `call_catching` does: one escaping
// on a pool thread would end the process.
template <BlockingWork F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool, F fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [&pool](auto handler, F work) {
        auto home =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(pool, [handler = std::move(handler), work = std::move(work), home]() mutable {
          R result = call_catching(work);
          asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
}

// `run_blocking` on `pool`, or on this thread when there is none (a world or service made without
// pools, as tests make them).
template <BlockingWork F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking_or_inline(boost::asio::thread_pool* pool,
                                                                        F fn) {
  if (pool) co_return co_await run_blocking(*pool, std::move(fn));
  co_return call_catching(fn);
}

}  // namespace qv
