#pragma once
// The completion token of every coroutine that reads an error code instead of catching it:
// `auto [ec, n] = co_await stream.async_read_some(buf, qv::use_tuple);`

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace qv
