#pragma once
// Running a Router in-process, for tests of routes and handlers without a listener.

#include <functional>
#include <string>
#include <string_view>

#include "gateway/src/server/router.hpp"

namespace qv::gateway::test {

// A request for `target` ("/path?query"), split as the server splits it.
Request make_request(std::string method, std::string_view target, std::string body = {});

// Runs router.dispatch(request) to completion on a private io_context and returns the answer. The
// context runs on until the work the answer left behind has ended as well; `answered`, when given,
// is called on it as soon as the answer is there (a test holding that work lets it go then).
Response dispatch(const Router& router, Request& request, const std::function<void()>& answered = {});

}  // namespace qv::gateway::test
