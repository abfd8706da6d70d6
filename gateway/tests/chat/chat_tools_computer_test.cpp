// run_on_computer: the queued task, its approval request, and that nothing runs before a person
// approves it.

#include <gtest/gtest.h>

#include <string>

#include "gateway/src/api/tasks/approvals_api.hpp"
#include "gateway/src/chat/chat_tools.hpp"
#include "gateway/src/engine/task_executor.hpp"
#include "gateway/tests/api/api_test_support.hpp"
#include "gateway/tests/chat/chat_tools_support.hpp"

namespace qv::gateway::chat_test {
namespace {

class ChatComputerTool : public ChatToolsWorld {
 protected:
  void SetUp() override {
    ChatToolsWorld::SetUp();
    add_entity("acme", "Acme");
    add_entity("far", "Far", std::string("w2"));
  }
  ChatToolScope local(std::optional<std::string> entity = std::nullopt) const {
    ChatToolScope s = scope("default", std::move(entity));
    s.state = s.state.with_local_files(jail_marker());
    s.local_machine_allowed = true;
    return s;
  }
  std::vector<ApprovalRequest> approvals() const { return world_->approvals.copy(); }
};

TEST_F(ChatComputerTool, QueuesATaskThatWaitsForApproval) {
  const std::string line(130, 'x');
  const std::string instruction = "  \xC3\xA9" + line + "\r\nthen tidy up\n";
  Called r = call(local(), "run_on_computer", Json{{"instruction", instruction}, {"kind", " shell "}});
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.output["status"], "awaiting_approval");
  EXPECT_EQ(r.output["actionKind"], "shell");
  const std::string title = r.output["title"];
  // The first line, cut at 120 characters, never inside one.
  EXPECT_EQ(title, "\xC3\xA9" + std::string(119, 'x'));

  const Task t = *task(r.output["taskId"]);
  EXPECT_EQ(t.status, TaskStatus::Queued);
  EXPECT_TRUE(t.requires_human_approval);
  EXPECT_EQ(t.task_kind, "machine_action");
  EXPECT_EQ(t.entity_id, "acme");
  const std::string trimmed_instruction = "\xC3\xA9" + line + "\r\nthen tidy up";
  EXPECT_EQ(json::to_text(*t.metadata), json::to_text(Json{{"executable", true},
                                                           {"description", trimmed_instruction},
                                                           {"source", "chat"},
                                                           {"actionKind", "shell"}}));
  EXPECT_EQ(stored("control_tasks", t.id)["status"], "queued");

  ASSERT_EQ(approvals().size(), 1u);
  const ApprovalRequest a = approvals()[0];
  EXPECT_EQ(a.id, r.output["approvalId"]);
  EXPECT_EQ(a.taskId, t.id);
  EXPECT_EQ(a.entityId, "acme");
  EXPECT_EQ(a.action, "run_on_computer");
  EXPECT_EQ(a.status, ApprovalStatus::Pending);
  EXPECT_EQ(a.detail, trimmed_instruction);
  EXPECT_EQ(a.createdBy, "alice");
  EXPECT_EQ(count("approvals"), 1u);
  bool announced = false;
  for (const auto& e : feed()) announced = announced || e.kind == OperatorFeedKind::ApprovalRequestCreated;
  EXPECT_TRUE(announced);
}

TEST_F(ChatComputerTool, NothingRunsBeforeAPersonApproves) {
  Called r = call(local(), "run_on_computer", Json{{"instruction", "Move the PDFs"}});
  ASSERT_FALSE(r.is_error) << r.text;
  const Entity acme = *entity("acme");
  EXPECT_FALSE(task_executor::selectable(*task(r.output["taskId"]), acme, system_clock()->now()));

  Router router;
  api::ApiRouter api(router);
  api::register_approvals_routes(api, state_);
  const std::string approval = r.output["approvalId"];
  Response decided = test::call(router, test::account_in("default", "alice"), "PATCH",
                                "/api/approvals/" + approval, R"({"status":"approved"})");
  ASSERT_EQ(decided.status, 200) << decided.body;
  const Task approved = *task(r.output["taskId"]);
  EXPECT_FALSE(approved.requires_human_approval);
  EXPECT_TRUE(task_executor::selectable(approved, acme, system_clock()->now()));
}

TEST_F(ChatComputerTool, ResolvesTheEntityOrRefuses) {
  add_entity("bolt", "Bolt");
  struct Case {
    const char* what;
    std::optional<std::string> bound;
    Json args;
    const char* entity;  // nullptr: refused with `error`
    const char* error;
    const char* kind;
  };
  const Case cases[] = {
      {"another workspace's id falls to the name", std::nullopt,
       Json{{"entity_id", "far"}, {"entity_name", "bolt"}, {"kind", "Shell"}}, "bolt", nullptr, "general"},
      {"bound entity", std::string("acme"), Json{{"kind", "terminal"}}, "acme", nullptr, "general"},
      {"two visible, none named", std::nullopt, Json::object(), nullptr,
       "no entity resolved: ask the user which project/entity this action belongs to", nullptr},
      {"another workspace's entity alone", std::nullopt, Json{{"entity_id", "far"}}, nullptr,
       "no entity resolved: ask the user which project/entity this action belongs to", nullptr},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["instruction"] = "Do it";
    Called r = call(local(c.bound), "run_on_computer", args);
    if (c.entity == nullptr) {
      EXPECT_EQ(r.output["error"], c.error) << c.what;
      continue;
    }
    ASSERT_FALSE(r.is_error) << c.what << r.text;
    EXPECT_EQ(task(r.output["taskId"])->entity_id, c.entity) << c.what;
    EXPECT_EQ(r.output["actionKind"], c.kind) << c.what;
  }
  EXPECT_EQ(call(local(), "run_on_computer", Json{{"instruction", " \n "}}).text,
            R"({"ok":false,"error":"instruction is empty"})");
  for (const auto& t : tasks()) EXPECT_NE(t.entity_id, "far");
}

}  // namespace
}  // namespace qv::gateway::chat_test
