#pragma once
// Opening the dashboard in the user's browser (`start --open`).

#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"

namespace qv::gateway {

// The desktop's opener command on this platform.
inline constexpr const char* kBrowserOpener = "xdg-open";

// "http://localhost:{port}/": this machine whatever the bind host, since the browser runs here, and by
// name rather than by address because a passkey's relying party cannot be an IP address; the default
// relying-party origin is this same address.
std::string dashboard_url(std::uint16_t port);

// Runs the opener with `url` as its only argument and waits for it; its exit status is not looked at.
// Fails only when it cannot be started.
boost::asio::awaitable<Status> open_url_in_browser(std::string url);

// After one second, opens the dashboard on `port`; a failure is logged as a warning. Nothing waits
// for it.
void open_dashboard_later(const boost::asio::any_io_executor& executor, std::uint16_t port);

}  // namespace qv::gateway
