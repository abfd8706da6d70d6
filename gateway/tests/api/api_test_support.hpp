#pragma once
// Calling endpoint routes in-process as a given caller: the request carries the AuthContext the
// bearer layer would attach and the WorkspaceCtx the workspace layer would derive from it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "gateway/src/server/router.hpp"
#include "gateway/tests/support/dispatch.hpp"

namespace qv::gateway::test {

inline AuthContext operator_caller() {
  return AuthContext{"gateway", "default", AuthKind::Static};
}
inline AuthContext account_in(std::string workspace, std::string principal = "u1") {
  return AuthContext{std::move(principal), std::move(workspace), AuthKind::Account};
}

// A JSON body (when given) is sent as application/json; `answered` is as dispatch's.
inline Response call(const Router& router, const AuthContext& caller, std::string method,
                     std::string_view target, std::optional<std::string> json_body = std::nullopt,
                     const std::function<void()>& answered = {}) {
  Request req = make_request(std::move(method), target, json_body.value_or(""));
  if (json_body) req.headers.set("Content-Type", "application/json");
  req.auth = caller;
  req.workspace = WorkspaceCtx{caller.workspace_id, caller.principal};
  return dispatch(router, req, answered);
}

inline Json body_json(const Response& r) {
  return Json::parse(r.body);
}

}  // namespace qv::gateway::test
