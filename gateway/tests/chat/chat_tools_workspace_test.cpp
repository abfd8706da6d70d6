// create_workspace: only new ids, only for the operator, and the folder it reports is the one made.

#include <gtest/gtest.h>

#include <string>

#include "gateway/src/chat/chat_tools.hpp"
#include "gateway/src/mirror/paths.hpp"
#include "gateway/tests/chat/chat_tools_support.hpp"

namespace qv::gateway::chat_test {
namespace {

// Runs the create_workspace tool in the shared chat world and compares its JSON answer with what
// reached the tenant store and the disk. rows() reads the store back, which lets a test see that a
// refused call left no row as well as that it answered with an error. One test covers how the id
// is made from the name or the given id, the other the refusals.
class ChatWorkspaceTool : public ChatToolsWorld {
 protected:
  std::vector<identity::WorkspaceRow> rows() {
    auto listed = run_coro(tenants_->list_workspaces());
    // EXPECT, since ASSERT cannot be used in a function that returns a value. A failed listing
    // becomes an empty vector, so check the size before indexing the result.
    EXPECT_TRUE(listed) << listed.error().joined();
    return listed ? *listed : std::vector<identity::WorkspaceRow>{};
  }
};

TEST_F(ChatWorkspaceTool, CreatesANewWorkspaceAndItsFolders) {
  Called r = call(scope(), "create_workspace", Json{{"name", "  Side Projects "}});
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.output["id"], "side-projects");
  EXPECT_EQ(r.output["name"], "Side Projects");
  EXPECT_EQ(r.output["status"], "active");
  // Creating does not switch: the caller stays in the workspace it was in.
  EXPECT_EQ(r.output["current_workspace"], "default");
  const std::string path = r.output["local_path"];
  EXPECT_EQ(path, mirror::workspace_root("side-projects").string());
  // rfind from position 0 can match only at the start, so this is a prefix test: the folder lies
  // under home_.
  EXPECT_EQ(path.rfind(home_.string(), 0), 0u);
  EXPECT_TRUE(fs::is_directory(path));
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].name, "Side Projects");

  struct Case {
    Json args;
    const char* id;
  };
  // A given id wins over the name and is normalised like one: " Team Labs " becomes team-labs. A
  // blank id counts as absent, so the name supplies it.
  const Case cases[] = {{Json{{"name", "Labs"}, {"id", " Team Labs "}}, "team-labs"},
                        {Json{{"name", "Labs"}, {"id", "   "}}, "labs"}};
  for (const auto& c : cases) EXPECT_EQ(call(scope(), "create_workspace", c.args).output["id"], c.id);
  Called punctuation = call(scope(), "create_workspace", Json{{"name", "!!!"}});
  const std::string generated = punctuation.output["id"];
  // "!!!" leaves nothing to build an id from, so one is generated: the ten characters of the
  // prefix and 32 more.
  EXPECT_EQ(generated.rfind("workspace-", 0), 0u);
  EXPECT_EQ(generated.size(), 10u + 32u);
}

TEST_F(ChatWorkspaceTool, NeverOverwritesAndOnlyTheOperatorCreates) {
  ASSERT_FALSE(call(scope(), "create_workspace", Json{{"name", "Labs"}}).is_error);
  // This puts acme in use without a workspace row, so the conflict check has to look at entities
  // too, not at the stored rows alone.
  add_entity("e", "E", std::string("acme"));
  struct Case {
    const char* what;
    std::string workspace;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"existing id", "default", Json{{"name", "Labs Again"}, {"id", "labs"}},
       "create_workspace failed: HTTP 409 (workspace labs already exists)"},
      {"a workspace entities already name", "default", Json{{"name", "Acme"}},
       "create_workspace failed: HTTP 409 (workspace acme already exists)"},
      {"the default workspace", "default", Json{{"name", "Default"}},
       "create_workspace failed: HTTP 409 (workspace default already exists)"},
      {"a member of another workspace", "acme", Json{{"name", "Mine"}}, "create_workspace failed: HTTP 403"},
      {"blank name", "default", Json{{"name", "  "}}, "workspace name was empty"},
      {"id past 80 characters", "default", Json{{"name", "x"}, {"id", std::string(81, 'a')}},
       "create_workspace failed: HTTP 422"},
      {"null arguments", "default", Json(),
       "invalid args: invalid type: null, expected struct CreateWorkspaceArgs"},
  };
  for (const auto& c : cases) {
    Called r = call(scope(c.workspace), "create_workspace", c.args);
    EXPECT_TRUE(r.is_error) << c.what;
    EXPECT_EQ(r.output["error"], c.error) << c.what;
  }
  // The one row is the Labs made at the start; the refused "Labs Again" did not rename it.
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].name, "Labs");

  ChatToolScope no_store = scope();
  no_store.state.tenant_store.reset();
  EXPECT_EQ(call(no_store, "create_workspace", Json{{"name", "New"}}).output["error"],
            "create_workspace failed: HTTP 503");
}

}  // namespace
}  // namespace qv::gateway::chat_test
