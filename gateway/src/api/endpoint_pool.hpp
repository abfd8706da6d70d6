#pragma once
// The blocking pool of the endpoint handlers (file-system work of the workspace mirror, host
// probes), so that a slow disk or command never stalls the request threads.

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace qv::gateway::api {

// One pool for the process, created on first use.
boost::asio::thread_pool& endpoint_blocking_pool();

}  // namespace qv::gateway::api
