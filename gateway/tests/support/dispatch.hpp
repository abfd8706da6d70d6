#pragma once
// Running a Router in-process, for tests of routes and handlers without a listener.

#include <string>
#include <string_view>

#include "gateway/src/server/router.hpp"

namespace qv::gateway::test {

// A request for `target` ("/path?query"), split as the server splits it.
Request make_request(std::string method, std::string_view target, std::string body = {});

// Runs router.dispatch(request) to completion on a private io_context and returns the answer.
Response dispatch(const Router& router, Request& request);

}  // namespace qv::gateway::test
