// Committing an interpretation in process, over a world of its own: each intent through the shared
// creators, the reminder's time, the director of a chat, the stand-in entity creator, and the
// refusals.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/record.hpp"
#include "gateway/src/api/captures/capture_commit.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/tests/mirror/mirror_test_support.hpp"
#include "gateway/tests/support/refusal.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway::api {
namespace {

using capture::CaptureDraft;

Entity entity(std::string id, std::string owner) {
  Entity e;
  e.id = std::move(id);
  e.name = "N-" + e.id;
  e.status = "active";
  e.owner = std::move(owner);
  return e;
}

class CaptureCommit : public mirror_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    world_ = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
    // The two owners matter: e1 can be used from workspace "default", while naming e2 from there
    // is refused with 403.
    world_->entities.write([](std::vector<Entity>& v) {
      v = {entity("e1", "default"), entity("e2", "acme")};
    });
    // "operations" is placed second on purpose: when a test gets it as the director, the choice
    // cannot have come from taking the first group.
    world_->agent_groups.rewrite_all([](std::vector<AgentGroup>& g) {
      g = {AgentGroup{"law", "Law", "", ""}, AgentGroup{"operations", "Operations", "", ""}};
    });
    // Records the text before looking at it, so parsed_ also shows the attempts that found no
    // time. Only a text containing "tomorrow" gets one, exactly 24 hours after the given now.
    deps_.parse_when = [this](std::string_view text, Timestamp now) -> std::optional<Timestamp> {
      parsed_.emplace_back(text);
      if (text.find("tomorrow") == std::string_view::npos) return std::nullopt;
      return now + std::chrono::hours(24);
    };
    deps_.clock = clock_;
    // The request is recorded before the status is checked, so a refused call is recorded too.
    // entity_status_ is read at call time, which lets a test switch from success to a refusal
    // between two commits.
    deps_.create_entity =
        [this](ControlState&, std::string workspace,
               CaptureEntityRequest r) -> boost::asio::awaitable<tl::expected<std::string, int>> {
      entity_workspace_ = workspace;
      entities_.push_back(std::move(r));
      if (entity_status_ != 0) co_return tl::unexpected(entity_status_);
      co_return "new-entity";
    };
  }

  // The body must be readable as a CaptureCommitRequest, since the request is used after a check
  // that does not stop the test. Bodies that cannot be read belong in CaptureCommitRecords, which
  // calls from_json itself.
  tl::expected<CaptureCommitResponse, Response> commit(const std::string& body,
                                                       const std::string& workspace = "default") {
    auto request = json::from_json<CaptureCommitRequest>(body);
    EXPECT_TRUE(request) << body;
    // deps_ is handed over anew on each call, so a test may change or clear a dependency between
    // commits.
    return qv::test::run_coro(commit_capture(*world_, services_or_none(nullptr), workspace, std::nullopt,
                                             std::move(*request), deps_));
  }

  // Returns a copy of the stored task, so it stays usable after the read ends. An unknown id
  // records a failure and gives an empty Task, because a function that returns a value cannot use
  // the ASSERT macros.
  Task task(const std::string& id) {
    return world_->tasks.read([&](const std::vector<Task>& tasks) {
      for (const auto& t : tasks) {
        if (t.id == id) return t;
      }
      ADD_FAILURE() << "no task " << id;
      return Task{};
    });
  }

  std::shared_ptr<ControlState> world_;
  // The due time expected in NoteAndReminders is this moment plus the parser's 24 hours, so
  // changing it means changing that test.
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(parse_rfc3339("2026-03-01T09:00:00+00:00").value());
  CaptureCommitDeps deps_;
  std::vector<std::string> parsed_;
  std::vector<CaptureEntityRequest> entities_;
  std::string entity_workspace_;
  int entity_status_ = 0;
};

TEST_F(CaptureCommit, TaskTitleKindAndDirector) {
  // The blank title falls back to the body's first line that is not blank, trimmed: the body
  // starts with an empty line, then "  Buy milk \r", which gives "Buy milk". The given director
  // and agent are not used for a task, which goes to operations and ops-coordinator.
  auto r =
      commit(R"({"intent":" Create Task ","entityId":"e1","directorId":"law","agentId":"x",)"
             R"("draft":{"taskTitle":"   ","taskBody":"\n  Buy milk \r\nthen eggs"},"taskKind":" Chore "})");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::to_json(*r), R"({"ok":true,"taskId":")" + *r->task_id + R"("})");
  Task t = task(*r->task_id);
  EXPECT_EQ(t.title, "Buy milk");
  EXPECT_EQ(t.task_kind, "chore");
  EXPECT_EQ(t.entity_id, "e1");
  EXPECT_EQ(t.assigned_director_id, "operations");
  EXPECT_EQ(t.assigned_agent_id, "ops-coordinator");

  // The title is cut by characters, not bytes. The line has 1 + 199 = 200 characters and the
  // result 1 + 139 = 140, which is 141 bytes in UTF-8 because the first character takes two. A cut
  // at 140 bytes would keep only 138 of the y's.
  const std::string long_line = "\u00e9" + std::string(199, 'y');
  auto cut =
      commit(R"({"intent":"create_task","entityId":"e1","draft":{"taskBody":")" + long_line + R"("}})");
  ASSERT_TRUE(cut);
  EXPECT_EQ(task(*cut->task_id).title, "\u00e9" + std::string(139, 'y'));

  // A missing or empty kind becomes "task", and both spellings of follow-up become "reminder".
  // Other kinds are trimmed and lower-cased but kept, so "Chore" gives "chore" instead of an
  // error.
  const std::vector<std::pair<std::optional<std::string>, std::string>> kinds = {
      {std::nullopt, "task"},   {"", "task"},     {" Follow-Up ", "reminder"},
      {"followup", "reminder"}, {"NOTE", "note"}, {"Chore", "chore"}};
  for (const auto& [in, want] : kinds)
    EXPECT_EQ(normalize_commit_task_kind(in), want) << in.value_or("<none>");
}

TEST_F(CaptureCommit, NoteAndReminders) {
  auto note =
      commit(R"({"intent":"create_task","entityId":"e1","taskKind":"note","draft":{"taskTitle":"Idea"}})");
  ASSERT_TRUE(note);
  EXPECT_EQ(task(*note->task_id).task_kind, "note");
  EXPECT_FALSE(note->message);
  EXPECT_TRUE(parsed_.empty()) << "only reminders look for a time";

  auto timed = commit(R"({"intent":"create_task","entityId":"e1","taskKind":"reminder",)"
                      R"("draft":{"taskTitle":"Renew domain","taskBody":"tomorrow"}})");
  ASSERT_TRUE(timed);
  // The title holds no time, so the body is tried after it. The comparison can be exact because
  // the note before left parsed_ empty.
  EXPECT_EQ(parsed_, (std::vector<std::string>{"Renew domain", "tomorrow"}));
  EXPECT_FALSE(timed->message);
  Task t = task(*timed->task_id);
  EXPECT_EQ(t.due_at, "2026-03-02T09:00:00+00:00");
  // The due time is stored twice, in the task's own field and in its metadata, where the reminder
  // starts as not fired.
  EXPECT_EQ(json::to_json(t.metadata), R"({"due_at":"2026-03-02T09:00:00+00:00","reminder_fired":false})");

  auto untimed = commit(
      R"({"intent":"create_task","entityId":"e1","taskKind":"follow-up","draft":{"taskTitle":"Call Bob"}})");
  ASSERT_TRUE(untimed);
  EXPECT_TRUE(untimed->ok);
  EXPECT_EQ(untimed->message, std::string(kReminderWithoutTime));
  Task u = task(*untimed->task_id);
  EXPECT_EQ(u.task_kind, "reminder");
  EXPECT_FALSE(u.due_at);
  // Metadata may be absent or a JSON null here; both mean that no due time was stored.
  EXPECT_FALSE(u.metadata.has_value() && !u.metadata->is_null());
}

TEST_F(CaptureCommit, ChatGoesToADirector) {
  // "message" is handled as a chat, and with no chatMessage the taskBody becomes the prompt. The
  // draft-only mode leaves the task in the backlog, with the prompt kept in its result.
  auto r = commit(
      R"({"intent":"message","entityId":"e1","mode":"draft-only","draft":{"taskBody":"Call the bank"}})");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->command);
  EXPECT_EQ(r->command->director_id, "operations");
  EXPECT_EQ(r->task_id, r->command->task_id);
  EXPECT_EQ(r->entity_id, "e1");
  Task t = task(*r->task_id);
  EXPECT_EQ(t.status, TaskStatus::Backlog);
  EXPECT_EQ(t.result, "Prompt:\nCall the bank");
  // Inside the command an unset agent_id is written as null, while unset fields of the response
  // itself are left out.
  EXPECT_EQ(json::to_json(*r), R"({"ok":true,"entityId":"e1","taskId":")" + t.id +
                                   R"(","command":{"task_id":")" + t.id +
                                   R"(","director_id":"operations","agent_id":null,"entity_id":"e1"}})");

  // Without an operations group the default falls to the one that remains. The blank directorId in
  // the next commit counts as not given, so it takes the same default.
  world_->agent_groups.rewrite_all([](std::vector<AgentGroup>& g) {
    g = {AgentGroup{"law", "Law", "", ""}};
  });
  EXPECT_EQ(default_director_id(*world_), "law");
  EXPECT_EQ(commit(R"({"intent":"chat","entityId":"e1","directorId":"  ","draft":{"chatMessage":"hi"}})")
                ->command->director_id,
            "law");
  // With no groups left there is no director to fall back on, and the chat is refused with 400.
  world_->agent_groups.rewrite_all([](std::vector<AgentGroup>& g) { g.clear(); });
  EXPECT_EQ(commit(R"({"intent":"chat","entityId":"e1","draft":{"chatMessage":"hi"}})").error().status, 400);
}

TEST_F(CaptureCommit, ClarifyCreatesNothing) {
  const size_t before = world_->tasks.read([](const std::vector<Task>& t) { return t.size(); });
  auto r =
      commit(R"({"intent":"clarify","clarifyingQuestion":"Which one?","candidateEntityIds":["e1","e2"]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::to_json(*r),
            "{\"ok\":false,\"message\":\"Nothing to commit \u2014 clarify first, then interpret "
            "again.\",\"intent\":\"clarify\",\"clarifyingQuestion\":\"Which one?\","
            "\"candidateEntityIds\":[\"e1\",\"e2\"]}");
  // "ambiguous" is answered as "clarify", and the question and candidates are left out when the
  // request has none.
  EXPECT_EQ(json::to_json(*commit(R"({"intent":"ambiguous"})")),
            "{\"ok\":false,\"message\":\"Nothing to commit \u2014 clarify first, then interpret again.\","
            "\"intent\":\"clarify\"}");
  EXPECT_EQ(world_->tasks.read([](const std::vector<Task>& t) { return t.size(); }), before);
}

TEST_F(CaptureCommit, EntityIntentsGoThroughTheEntityCreator) {
  // One name serves twice for a space: "Garden" becomes both the entity's name and its workspace
  // root. The summary becomes the description.
  auto space =
      commit(R"({"intent":"create_space","draft":{"spaceName":"Garden","entitySummary":"plants"}})", "acme");
  ASSERT_TRUE(space);
  EXPECT_EQ(json::to_json(*space), R"({"ok":true,"entityId":"new-entity"})");
  EXPECT_EQ(entity_workspace_, "acme");
  ASSERT_EQ(entities_.size(), 1u);
  EXPECT_EQ(entities_[0].name, "Garden");
  EXPECT_EQ(entities_[0].default_workspace_root, "Garden");
  EXPECT_EQ(entities_[0].description, "plants");
  EXPECT_FALSE(entities_[0].entity_type);

  // The name is passed on with its spaces, although a name of spaces only is refused. For a plain
  // create_entity the spaceName is ignored, so no workspace root is set.
  ASSERT_TRUE(commit(
      R"({"intent":"create_entity","draft":{"entityName":"  Bakery  ","entityType":"brand","spaceName":"S"}})"));
  EXPECT_EQ(entities_[1].name, "  Bakery  ");
  EXPECT_EQ(entities_[1].entity_type, "brand");
  EXPECT_FALSE(entities_[1].default_workspace_root);

  // The hyphenated spelling is accepted, and a blank spaceName falls back to the entity's name for
  // the workspace root.
  ASSERT_TRUE(
      commit(R"({"intent":"create-entity-and-space","draft":{"entityName":"Bakery","spaceName":" "}})"));
  EXPECT_EQ(entities_[2].default_workspace_root, "Bakery");

  // The creator's error status becomes the status of the refusal; with no creator set at all the
  // answer is 501.
  entity_status_ = 403;
  EXPECT_EQ(commit(R"({"intent":"create_entity","draft":{"entityName":"X"}})").error().status, 403);
  deps_.create_entity = nullptr;
  EXPECT_EQ(commit(R"({"intent":"create_entity","draft":{"entityName":"X"}})").error().status, 501);
}

TEST_F(CaptureCommit, Refusals) {
  struct Case {
    std::string body;
    std::string workspace;
    int status;
    std::string reason;  // a part of the refusal's reason
  };
  // A blank value is not the same as a missing one: a chat with a blank chatMessage is refused
  // even though taskBody has text, while ChatGoesToADirector shows taskBody used when chatMessage
  // is absent. An entity of another workspace gives 403, an unknown one 400.
  const std::vector<Case> cases = {
      {R"({"intent":"note","draft":{"taskTitle":"x"}})", "default", 400, "intent must be one of"},
      {R"({"intent":"","draft":{"taskTitle":"x"}})", "default", 400, "intent must be one of"},
      {R"({"intent":"create_task","entityId":"e1","draft":{"taskTitle":" ","taskBody":" \n "}})", "default",
       400, "taskTitle or taskBody"},
      {R"({"intent":"chat","entityId":"e1","draft":{"chatMessage":"  ","taskBody":"Call"}})", "default", 400,
       "chatMessage or taskBody"},
      {R"({"intent":"create_space","draft":{"spaceName":"","entityName":"E"}})", "default", 400,
       "spaceName or entityName"},
      {R"({"intent":"create_entity","draft":{"entityName":" "}})", "default", 400, "entityName"},
      {R"({"intent":"create_entity_and_space","draft":{"spaceName":"S"}})", "default", 400, "entityName"},
      {R"({"intent":"create_task","entityId":"e2","draft":{"taskTitle":"x"}})", "default", 403,
       "not visible"},
      {R"({"intent":"create_task","entityId":"nope","draft":{"taskTitle":"x"}})", "default", 400,
       "No entity"},
      {R"({"intent":"create_task","missionId":"nope","draft":{"taskTitle":"x"}})", "default", 400,
       "No mission"},
      {R"({"intent":"create_task","draft":{"taskTitle":"x"}})", "acme", 400, "needs an entity"},
      {R"({"intent":"chat","entityId":"e1","captureIntent":"idea","draft":{"chatMessage":"x"}})", "default",
       400, "capture_intent must be"},
      {R"({"intent":"chat","entityId":"e1","directorId":"nobody","draft":{"chatMessage":"x"}})", "default",
       400, "No director"},
  };
  for (const auto& c : cases) {
    auto r = commit(c.body, c.workspace);
    // Stops at the first case that is accepted, since the checks below need an error to read.
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().status, c.status) << c.body;
    EXPECT_NE(test::refusal_reason(r.error().body).find(c.reason), std::string::npos)
        << c.body << " " << r.error().body;
  }
  // Covers the creation intents with blank or missing names: they are refused before the creator
  // is called.
  EXPECT_TRUE(entities_.empty());
}

TEST(CaptureCommitRecords, RequestReadingRules) {
  // A null mode and an unknown key are accepted, whereas below a null draft or a null candidate
  // list makes the whole request unreadable.
  EXPECT_TRUE(json::from_json<CaptureCommitRequest>(R"({"intent":"chat","mode":null,"other":1})"));
  for (const char* bad : {R"({"draft":{}})", R"({"intent":"chat","draft":null})",
                          R"({"intent":"chat","candidateEntityIds":null})", R"({"intent":3})"}) {
    EXPECT_FALSE(json::from_json<CaptureCommitRequest>(bad)) << bad;
  }
}

}  // namespace
}  // namespace qv::gateway::api
