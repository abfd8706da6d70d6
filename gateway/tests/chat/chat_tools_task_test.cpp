// create_task, update_task and set_reminder against a real world written through to SQLite.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "gateway/src/chat/chat_tools.hpp"
#include "gateway/src/mirror/paths.hpp"
#include "gateway/tests/chat/chat_tools_support.hpp"

namespace qv::gateway::chat_test {
namespace {

using std::chrono::seconds;

// Two entities without an owner belong to the workspace "default", and a third belongs to "w2".
// The tests use "acme" as the usual target, "bolt" as a neighbour in the same workspace and
// "other" as something the default workspace must not reach.
class ChatTaskTools : public ChatToolsWorld {
 protected:
  void SetUp() override {
    // First, because add_entity writes into the world that the base class creates.
    ChatToolsWorld::SetUp();
    add_entity("acme", "Acme");
    add_entity("bolt", "Bolt");
    add_entity("other", "Other", std::string("w2"));
  }
  // A task of `entity` created through the tool, its id.
  std::string create(const std::string& title, std::optional<std::string> entity = std::string("acme")) {
    Called c = call(scope("default", entity), "create_task", Json{{"title", title}});
    EXPECT_FALSE(c.is_error) << c.text;
    return c.output.value("id", "");
  }
  // Puts the record straight into the collection without going through a tool, so a test can start
  // from any status, choose its own id and leave the entity empty.
  Task put_task(std::string id, std::string title, std::optional<std::string> entity, TaskStatus status) {
    Task t;
    t.id = std::move(id);
    t.title = std::move(title);
    t.dept = "General";
    t.status = status;
    t.entity_id = std::move(entity);
    t.created_at = "2026-01-01T00:00:00+00:00";
    world_->tasks.write([&](std::vector<Task>& list) { list.push_back(t); });
    return t;
  }
};

TEST_F(ChatTaskTools, CreateTaskFilesTheTaskThroughTheSharedCreator) {
  // The title has outer spaces and the priority a capital letter to show that the tool trims the
  // one and ignores case in the other.
  Called c = call(scope("default", std::string("acme")), "create_task",
                  Json{{"title", "  Draft copy  "}, {"content", "the hero section"}, {"priority", "Urgent"}});
  ASSERT_FALSE(c.is_error) << c.text;
  // Exactly four fields, so any addition to the answer fails here.
  EXPECT_EQ(c.output.size(), 4u);
  EXPECT_EQ(c.output["kind"], "task");
  EXPECT_EQ(c.output["title"], "Draft copy");
  const std::string id = c.output["id"];
  const auto t = task(id);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->entity_id, "acme");
  EXPECT_EQ(t->dept, "General");
  // "Urgent" is read without regard to case and stored under the creator's own word, "critical".
  EXPECT_EQ(t->priority, "critical");
  EXPECT_EQ(t->task_kind, "task");
  EXPECT_EQ(t->assigned_director_id, "operations");
  // Written through, announced and mirrored.
  EXPECT_EQ(stored("control_tasks", id)["title"], "Draft copy");
  // Fatal if empty, since back() below needs at least one event.
  ASSERT_FALSE(feed().empty());
  EXPECT_EQ(feed().back().kind, OperatorFeedKind::TaskCreated);
  EXPECT_EQ(feed().back().taskId, id);
}

TEST_F(ChatTaskTools, CreateTaskMapsPriorityWordsAndRefusesOthers) {
  struct Case {
    const char* given;
    const char* stored;  // nullptr: refused
  };
  // "normal" is stored as "medium" and "urgent" as "critical", and those two stored words are
  // accepted as input as well. An empty string is refused like any unknown word; it does not count
  // as leaving the priority out.
  const Case cases[] = {{"low", "low"},         {"normal", "medium"}, {"HIGH", "high"},
                        {"urgent", "critical"}, {"medium", "medium"}, {"critical", "critical"},
                        {"asap", nullptr},      {"", nullptr}};
  for (const auto& c : cases) {
    // Taken before each call so that a refusal can be shown to add no task, whatever earlier cases
    // created.
    const size_t before = tasks().size();
    Called r = call(scope("default", std::string("acme")), "create_task",
                    Json{{"title", "t"}, {"priority", c.given}});
    if (c.stored == nullptr) {
      EXPECT_TRUE(r.is_error) << c.given;
      // The message quotes the word as given, so the empty one reads "unsupported priority ''".
      EXPECT_EQ(r.output["error"],
                std::string("unsupported priority '") + c.given + "'; use low, normal, high or urgent");
      EXPECT_EQ(tasks().size(), before) << c.given;
    } else {
      ASSERT_FALSE(r.is_error) << c.given << r.text;
      EXPECT_EQ(task(r.output["id"])->priority, c.stored) << c.given;
    }
  }
}

TEST_F(ChatTaskTools, CreateTaskRefusalsCarryTheCreatorsStatus) {
  struct Case {
    const char* what;
    std::string workspace;
    std::optional<std::string> entity;
    Json args;
    std::string answer;
  };
  // In the first three rows the shared creator refuses and its status appears in the message: 403
  // for an entity that exists but belongs to "w2", 400 for an unknown one or for none outside
  // "default". The last row never gets that far, because a missing title is reported as an
  // argument error with no status. The first row depends on "w2" having no personal space for
  // alice; the next test adds one and the same kind of call succeeds.
  const Case cases[] = {
      {"no entity outside default", "w2", std::nullopt, Json{{"title", "x"}},
       R"({"ok":false,"error":"create_task failed: HTTP 400"})"},
      {"another workspace's entity", "default", std::string("other"), Json{{"title", "x"}},
       R"({"ok":false,"error":"create_task failed: HTTP 403"})"},
      {"unknown entity", "default", std::string("ghost"), Json{{"title", "x"}},
       R"({"ok":false,"error":"create_task failed: HTTP 400"})"},
      {"no title", "default", std::nullopt, Json::object(),
       R"({"ok":false,"error":"invalid args: missing field `title`"})"},
  };
  for (const auto& c : cases) {
    Called r = call(scope(c.workspace, c.entity), "create_task", c.args);
    EXPECT_TRUE(r.is_error) << c.what;
    EXPECT_EQ(r.text, c.answer) << c.what;
  }
  // Checked before the successful call below, so it covers all the refused ones together.
  EXPECT_TRUE(tasks().empty());
  // Without an entity, the workspace "default" takes a task of no entity.
  Called general = call(scope(), "create_task", Json{{"title", "x"}});
  ASSERT_FALSE(general.is_error);
  EXPECT_FALSE(task(general.output["id"])->entity_id);
}

TEST_F(ChatTaskTools, CreateTaskOfTheWholeWorkspaceGoesToThePersonsOwnSpace) {
  // Bob's space is added first on purpose: taking the first personal space in the workspace would
  // give the wrong one. The scope names no actor, so it uses the default "alice", and her space
  // must be chosen.
  add_entity("bob-space", "Bob's space", std::string("w2"), std::string("bob"));
  add_entity("alice-space", "Alice's space", std::string("w2"), std::string("alice"));
  Called c = call(scope("w2"), "create_task", Json{{"title", "Order the seeds"}});
  ASSERT_FALSE(c.is_error) << c.text;
  const auto made = task(c.output["id"]);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->entity_id, std::optional<std::string>("alice-space"));
}

TEST_F(ChatTaskTools, UpdateTaskAppliesEachActionToTheLiveRecord) {
  struct Case {
    const char* action;
    TaskStatus start;
    Json extra;
    const char* before;
    const char* status;
    uint8_t progress;
    std::optional<TaskOutcome> outcome;
  };
  // Every task starts with progress 10, outcome NeedsReview and result "earlier". Completing and
  // cancelling set progress to 100, but only completing changes the outcome. Reopening resets
  // progress to 0 and clears the outcome. Blocking is stored as "failed", keeps the 10 and takes
  // the given result. Snoozing queues the task again at 0 and keeps the outcome. Rescheduling
  // moves only the time here, so the cancelled task stays cancelled at 10. The earlier status is
  // reported as "InProgress", the new one in lower case.
  const Case cases[] = {
      {"complete", TaskStatus::InProgress, Json::object(), "InProgress", "completed", 100,
       TaskOutcome::Completed},
      {"  CANCEL ", TaskStatus::Queued, Json::object(), "Queued", "cancelled", 100, TaskOutcome::NeedsReview},
      {"reopen", TaskStatus::Failed, Json::object(), "Failed", "queued", 0, std::nullopt},
      {"block", TaskStatus::Queued, Json{{"result", "waiting on legal"}}, "Queued", "failed", 10,
       TaskOutcome::Failed},
      {"snooze", TaskStatus::Completed, Json{{"in_minutes", 30}}, "Completed", "queued", 0,
       TaskOutcome::NeedsReview},
      {"reschedule", TaskStatus::Cancelled, Json{{"when", "2030-01-02T03:04:05Z"}}, "Cancelled", "cancelled",
       10, TaskOutcome::NeedsReview},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A separate id for each case, as all the tasks share one world.
    const std::string id = "t" + std::to_string(n++);
    Task t = put_task(id, "Task " + id, "acme", c.start);
    // Gives the fields values that differ from a reset, so the checks can tell a field that was
    // kept from one that was cleared.
    world_->tasks.write([&](std::vector<Task>& list) {
      for (auto& x : list) {
        if (x.id == id) {
          x.progress = 10;
          x.outcome = TaskOutcome::NeedsReview;
          x.result = "earlier";
        }
      }
    });
    Json args = c.extra;
    // The spaces around the id must be trimmed before the lookup, or no task would be found.
    args["task_id"] = " " + id + " ";
    args["action"] = c.action;
    const Timestamp before_call = system_clock()->now();
    Called r = call(scope(), "update_task", args);
    ASSERT_FALSE(r.is_error) << c.action << r.text;
    EXPECT_EQ(r.output["before_status"], c.before) << c.action;
    EXPECT_EQ(r.output["status"], c.status) << c.action;
    EXPECT_EQ(r.output["kind"], "task_update");
    // Read again after the call, because task() returns a copy and an earlier one would not show
    // the change.
    const Task now = *task(id);
    EXPECT_EQ(now.progress, c.progress) << c.action;
    EXPECT_EQ(now.outcome, c.outcome) << c.action;
    // Rescheduling leaves this task's status as it was, so a time of change is not demanded for
    // it.
    EXPECT_TRUE(now.status_changed_at || std::string(c.action) == "reschedule") << c.action;
    // The row is written through.
    EXPECT_EQ(stored("control_tasks", id)["status"], c.status) << c.action;
    if (std::string(c.action) == "block") {
      EXPECT_EQ(now.result, "waiting on legal");
    }
    if (std::string(c.action) == "snooze") {
      const Timestamp due = *parse_rfc3339(*now.due_at);
      // The start is cut to a whole second because due_at may carry no fraction. Called at 10.7 s,
      // a snooze of 30 minutes could be written as 1810, which is below 1810.7 but not below 1810.
      // The upper limit allows one second more for the same reason.
      EXPECT_GE(due, std::chrono::floor<seconds>(before_call) + seconds(1800));
      EXPECT_LE(due, system_clock()->now() + seconds(1801));
      EXPECT_EQ(r.output["due_at"], *now.due_at);
    }
    if (std::string(c.action) == "reschedule") {
      // The trailing Z is rewritten as the offset +00:00; the moment is the same.
      EXPECT_EQ(now.due_at, "2030-01-02T03:04:05+00:00");
    }
  }
  // Every change is announced in the feed.
  EXPECT_GE(feed().size(), std::size(cases));
}

TEST_F(ChatTaskTools, UpdateTaskChoosesOnlyTasksTheChatMayTouch) {
  // The records are chosen to collide or to fall outside: a1 and a2 have titles that differ only
  // in case, a3 ends in a space, b1 belongs to the neighbouring entity, o1 to the other workspace,
  // and n1 to no entity.
  put_task("a1", "Write brief", "acme", TaskStatus::Queued);
  put_task("a2", "write BRIEF", "acme", TaskStatus::Queued);
  put_task("a3", "Call bank ", "acme", TaskStatus::Queued);
  put_task("b1", "Ship", "bolt", TaskStatus::Queued);
  put_task("o1", "Theirs", "other", TaskStatus::Queued);
  put_task("n1", "Loose", std::nullopt, TaskStatus::Queued);
  struct Case {
    const char* what;
    std::string workspace;
    std::optional<std::string> bound;
    Json args;
    const char* error;  // nullptr: succeeds
  };
  // A task out of reach gets the same answer as one that does not exist. An id that is not blank
  // decides alone: "zz" fails even though the title "Ship" would match. Titles are compared
  // without regard to case, but the stored one is not trimmed, so "Call bank" misses "Call bank ".
  // For the time, -5 and 1e300 minutes are both unusable, and "someday" does not help. The unknown
  // action is quoted after trimming and lowering, as 'done'. The cases share one world, so the two
  // that succeed leave o1 and b1 completed.
  const Case cases[] = {
      {"another workspace's task", "default", std::nullopt, Json{{"task_id", "o1"}, {"action", "complete"}},
       "task id was not found in this workspace"},
      {"seen from its own workspace", "w2", std::nullopt, Json{{"task_id", "o1"}, {"action", "complete"}},
       nullptr},
      {"a task of no entity", "default", std::nullopt, Json{{"task_id", "n1"}, {"action", "complete"}},
       "task id was not found in this workspace"},
      {"outside the bound entity", "default", std::string("acme"),
       Json{{"task_id", "b1"}, {"action", "complete"}}, "task id was not found in this workspace"},
      {"id wins over a matching title", "default", std::nullopt,
       Json{{"task_id", "zz"}, {"title", "Ship"}, {"action", "complete"}},
       "task id was not found in this workspace"},
      {"blank id falls to the title", "default", std::nullopt,
       Json{{"task_id", "   "}, {"title", "ship"}, {"action", "complete"}}, nullptr},
      {"two titles alike", "default", std::nullopt, Json{{"title", "Write Brief"}, {"action", "complete"}},
       "multiple tasks matched; use task_id"},
      {"stored title keeps its space", "default", std::nullopt,
       Json{{"title", "Call bank"}, {"action", "complete"}}, "no task matched that exact title"},
      {"neither id nor title", "default", std::nullopt, Json{{"action", "complete"}},
       "provide task_id or an exact task title"},
      {"unknown action", "default", std::nullopt, Json{{"task_id", "a1"}, {"action", " Done "}},
       "unsupported task action 'done'"},
      {"no time", "default", std::nullopt, Json{{"task_id", "a1"}, {"action", "snooze"}, {"in_minutes", -5}},
       "could not resolve the new time; ask for a concrete time"},
      {"unreadable time", "default", std::nullopt,
       Json{{"task_id", "a1"}, {"action", "reschedule"}, {"in_minutes", 1e300}, {"when", "someday"}},
       "could not resolve the new time; ask for a concrete time"},
      {"no action", "default", std::nullopt, Json{{"task_id", "a1"}}, "invalid args: missing field `action`"},
  };
  for (const auto& c : cases) {
    Called r = call(scope(c.workspace, c.bound), "update_task", c.args);
    if (c.error == nullptr) {
      EXPECT_FALSE(r.is_error) << c.what << " " << r.text;
    } else {
      EXPECT_TRUE(r.is_error) << c.what;
      EXPECT_EQ(r.output["error"], c.error) << c.what;
    }
  }
  // a1 was named by id in four refused calls and matched in the ambiguous title case; none of them
  // may have changed it. n1 was refused as well.
  EXPECT_EQ(task("a1")->status, TaskStatus::Queued);
  EXPECT_EQ(task("n1")->status, TaskStatus::Queued);
}

TEST_F(ChatTaskTools, RescheduledReminderIsArmedAgain) {
  Task r = put_task("r1", "Reminder: call", "acme", TaskStatus::Completed);
  // Turns the only task in the list into a reminder that has already fired, with a time long past.
  world_->tasks.write([](std::vector<Task>& list) {
    list.back().task_kind = "reminder";
    list.back().metadata = Json{{"due_at", "2020-01-01T00:00:00+00:00"}, {"reminder_fired", true}};
  });
  Called c =
      call(scope(), "update_task", Json{{"task_id", "r1"}, {"action", "reschedule"}, {"in_minutes", 0}});
  ASSERT_FALSE(c.is_error) << c.text;
  const auto found = task("r1");
  ASSERT_TRUE(found);
  const Task& t = *found;
  // Both optionals are dereferenced below, so an empty one must stop the test here.
  ASSERT_TRUE(t.metadata && t.due_at);
  // A completed reminder goes back to the queue, whereas the cancelled task in the action table
  // kept its status when rescheduled.
  EXPECT_EQ(t.status, TaskStatus::Queued);
  // The time is held twice, in the task and in its metadata, and the two must agree after a
  // change.
  EXPECT_EQ((*t.metadata)["due_at"], *t.due_at);
  EXPECT_EQ((*t.metadata)["reminder_fired"], "false");
}

TEST_F(ChatTaskTools, SetReminderResolvesItsTime) {
  struct Case {
    const char* what;
    Json args;
    std::optional<int> seconds_from_now;  // none: no time
    const char* title;
  };
  // A usable in_minutes decides the time, and "when" is read only if it is missing or out of
  // range. 120 minutes therefore gives 7200 seconds despite "in 3 hours", while 527041 minutes,
  // one more than 366 days, and -5 both fall to "when". Fractions count: 0.5 gives 30 seconds. The
  // title quotes "when" whenever it is not blank, even if the minutes won or the words could not
  // be read.
  const Case cases[] = {
      {"minutes", Json{{"what", " call mom "}, {"in_minutes", 15}}, 900, "Reminder: call mom"},
      {"minutes win over when", Json{{"what", "x"}, {"in_minutes", 120}, {"when", "in 3 hours"}}, 7200,
       "Reminder (in 3 hours): x"},
      {"too far falls to when", Json{{"what", "x"}, {"in_minutes", 527041}, {"when", "in 1 hour"}}, 3600,
       "Reminder (in 1 hour): x"},
      {"negative falls to when", Json{{"what", "x"}, {"in_minutes", -5}, {"when", "in 2 minutes"}}, 120,
       "Reminder (in 2 minutes): x"},
      {"half a minute", Json{{"what", "x"}, {"in_minutes", 0.5}}, 30, "Reminder: x"},
      {"blank when", Json{{"what", "x"}, {"when", "   "}}, std::nullopt, "Reminder: x"},
      {"unreadable when", Json{{"what", "x"}, {"when", "someday"}}, std::nullopt, "Reminder (someday): x"},
  };
  for (const auto& c : cases) {
    // Cut to a whole second so that a time written without its fraction does not land below the
    // lower limit.
    const Timestamp before = std::chrono::floor<seconds>(system_clock()->now());
    Called r = call(scope("default", std::string("acme")), "set_reminder", c.args);
    ASSERT_FALSE(r.is_error) << c.what << r.text;
    EXPECT_EQ(r.output["kind"], "reminder");
    const Task t = *task(r.output["id"]);
    EXPECT_EQ(t.title, c.title) << c.what;
    EXPECT_EQ(t.task_kind, "reminder");
    EXPECT_EQ(t.entity_id, "acme");
    if (c.seconds_from_now) {
      const Timestamp due = *parse_rfc3339(r.output["fires_at"].get<std::string>());
      EXPECT_GE(due, before + seconds(*c.seconds_from_now)) << c.what;
      EXPECT_LE(due, system_clock()->now() + seconds(*c.seconds_from_now + 1)) << c.what;
      // The note appears only when no time could be resolved.
      EXPECT_TRUE(r.output["note"].is_null());
      EXPECT_EQ(t.due_at, r.output["fires_at"]);
      // The reminder loop reads a JSON boolean.
      EXPECT_EQ(json::to_text(*t.metadata), "{\"due_at\":\"" + *t.due_at + "\",\"reminder_fired\":false}");
      // The same must hold for the stored row, not just for the record in memory.
      EXPECT_EQ(stored("control_tasks", t.id)["metadata"]["reminder_fired"], false);
    } else {
      // A time that cannot be read is no refusal: the task is still created, with a null fires_at
      // and a note asking for a concrete time. It gets neither a due time nor metadata. The
      // escaped bytes in the note are a long dash in UTF-8.
      EXPECT_TRUE(r.output["fires_at"].is_null()) << c.what;
      EXPECT_EQ(r.output["note"],
                "time not understood; reminder saved but will not auto-fire \xE2\x80\x94 ask the user for a "
                "concrete "
                "time");
      EXPECT_FALSE(t.metadata);
      EXPECT_FALSE(t.due_at);
    }
  }
  // "other" belongs to "w2", so the default workspace is refused with the creator's status under
  // this tool's own name.
  Called refused = call(scope("default", std::string("other")), "set_reminder", Json{{"what", "x"}});
  EXPECT_EQ(refused.text, R"({"ok":false,"error":"set_reminder failed: HTTP 403"})");
  // A time alone is not enough: "what" is mandatory, and its absence is reported as an argument
  // error.
  Called unread = call(scope(), "set_reminder", Json{{"when", "now"}});
  EXPECT_EQ(unread.text, R"({"ok":false,"error":"invalid args: missing field `what`"})");
}

}  // namespace
}  // namespace qv::gateway::chat_test
