#pragma once
// Runs one coroutine to completion on a private io_context, for tests of asynchronous APIs; answers
// what it returned (nothing for `awaitable<void>`) and rethrows what it threw. A coroutine left
// waiting on something that nothing will complete throws std::logic_error instead of passing for
// done.
//
// The io_context and the spawn live in run_coro.cpp: a hundred test files call this, and each used to
// parse the whole io_context and instantiate co_spawn's machinery once per result type. Here each
// result type costs only a small forwarding coroutine.

#include <filesystem>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace qv::test {

namespace detail {

// Runs `coro` to completion on a fresh io_context; rethrows what it threw, and throws
// std::logic_error when the io_context ran out of work with `coro` still suspended.
void run_void_coro(boost::asio::awaitable<void> coro);

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> coro, std::optional<T>& out) {
  out.emplace(co_await std::move(coro));
}

}  // namespace detail

template <class T>
T run_coro(boost::asio::awaitable<T> coro) {
  if constexpr (std::is_void_v<T>) {
    detail::run_void_coro(std::move(coro));
  } else {
    std::optional<T> out;
    detail::run_void_coro(detail::store_result(std::move(coro), out));
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): run_void_coro returns only once it is set.
    return std::move(*out);
  }
}

// Comes back once `file` holds something, or once the tests' patience ran out, looking every 10 ms:
// what a coroutine races a call against to drop it while the program it started runs, rather than
// a fixed time a loaded machine may spend before the program even starts.
boost::asio::awaitable<void> until_written(std::filesystem::path file);

}  // namespace qv::test
