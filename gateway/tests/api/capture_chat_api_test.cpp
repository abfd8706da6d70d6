// Who may have the chat touch this machine: the host rule's callers, on a loopback bind, not through
// the relay.
#include <gtest/gtest.h>

#include "gateway/src/api/capture_chat_api.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/server/auth.hpp"

namespace qv::gateway::api {
namespace {

// Builds a server state and a request in memory for each case and checks whether
// local_machine_caller lets that caller's chat use machine tools.
TEST(CaptureChatApi, MachineToolsOnlyForTheHostRulesCallersOnALoopbackBindNotThroughTheRelay) {
  struct Case {
    const char* name;
    std::string bind;
    std::string workspace;
    bool relayed;
    bool config;
    bool allowed;
  };
  // Each refused case differs in one respect from an allowed one: the relay, the workspace, the
  // bind address or the missing configuration.
  for (const Case& c : {Case{"operator at the machine", "127.0.0.1", "default", false, true, true},
                        Case{"operator through the relay", "127.0.0.1", "default", true, true, false},
                        Case{"another workspace", "127.0.0.1", "acme", false, true, false},
                        Case{"a workspace named in [host]", "127.0.0.1", "partner", false, true, true},
                        Case{"a named workspace through the relay", "127.0.0.1", "partner", true, true, false},
                        Case{"an open bind", "0.0.0.0", "default", false, true, false},
                        Case{"no configuration", "127.0.0.1", "default", false, false, false}}) {
    auto config = std::make_shared<config::AppConfig>();
    config->bind = c.bind;
    // "partner" is listed in all cases, so its relayed case shows that being named does not
    // outweigh the relay.
    config->host.allowed_workspaces = {"partner"};
    ServerState state = ServerState::initial("sqlite");
    // Without this step the state carries no bind address or host rule from the case, and the
    // expected answer is no.
    if (c.config) state = state.with_app_config(config);
    Request req;
    if (c.relayed) req.headers.add(std::string(kRelayHeader), "1");
    EXPECT_EQ(local_machine_caller(state, req, WorkspaceCtx{c.workspace, "anonymous"}), c.allowed) << c.name;
  }
}

}  // namespace
}  // namespace qv::gateway::api
