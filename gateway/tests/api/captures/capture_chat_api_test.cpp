// Who may have the chat touch this machine: the host rule's callers, on a loopback bind, not through
// the relay, Tailscale serve or another forwarding proxy.
#include <gtest/gtest.h>

#include "gateway/src/api/captures/capture_chat_api.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/server/auth.hpp"
#include "gateway/src/server/forwarded.hpp"

namespace qv::gateway::api {
namespace {

TEST(CaptureChatApi, MachineToolsOnlyForTheHostRulesCallersOnALoopbackBindNotThroughTheRelay) {
  struct Case {
    const char* name;
    std::string bind;
    std::string workspace;
    const char* forwarded_by;  // the header that marks the request as passed on, or none
    bool config;
    bool allowed;
  };
  const char* relay = kRelayHeader.data();
  for (const Case& c :
       {Case{"operator at the machine", "127.0.0.1", "default", nullptr, true, true},
        Case{"operator through the relay", "127.0.0.1", "default", relay, true, false},
        Case{"a tailnet user through Tailscale serve", "127.0.0.1", "default", "Tailscale-User-Login", true,
             false},
        Case{"a client behind a local reverse proxy", "127.0.0.1", "default", "X-Forwarded-For", true, false},
        Case{"another workspace", "127.0.0.1", "acme", nullptr, true, false},
        Case{"a workspace named in [host]", "127.0.0.1", "partner", nullptr, true, true},
        Case{"a named workspace through the relay", "127.0.0.1", "partner", relay, true, false},
        Case{"an open bind", "0.0.0.0", "default", nullptr, true, false},
        Case{"no configuration", "127.0.0.1", "default", nullptr, false, false}}) {
    auto config = std::make_shared<config::AppConfig>();
    config->bind = c.bind;
    config->host.allowed_workspaces = {"partner"};
    ServerState state = ServerState::initial("sqlite");
    if (c.config) state = state.with_app_config(config);
    Request req;
    if (c.forwarded_by) req.headers.add(c.forwarded_by, "1");
    EXPECT_EQ(local_machine_caller(state, req, WorkspaceCtx{c.workspace, "anonymous"}), c.allowed) << c.name;
  }
}

}  // namespace
}  // namespace qv::gateway::api
