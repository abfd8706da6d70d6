#pragma once
// Who is calling and in which workspace: the two values the layers attach to a request before its
// handler runs. Plain values, freely copied.

#include <string>

namespace qv::gateway {

// How the caller proved who it is. `Account`: a credential of a local account (session token, API
// key, or an external identity mapped onto an account). `Static`: no account behind it (the
// gateway token, a static-principal token, or the anonymous caller of a gateway without a token).
enum class AuthKind { Account, Static };

// The authenticated caller, attached by the bearer layer to every request it admits.
struct AuthContext {
  std::string principal;
  std::string workspace_id;
  AuthKind kind = AuthKind::Static;
  // An API key rather than a sign-in session: it may use the API but not mint further keys or
  // change the password.
  bool api_key = false;
  bool operator==(const AuthContext&) const = default;
};

// The workspace a control request works in and who acts, attached by the workspace layer.
struct WorkspaceCtx {
  std::string workspace_id;
  std::string actor;  // the authenticated principal, or "anonymous"
  bool operator==(const WorkspaceCtx&) const = default;
};

}  // namespace qv::gateway
