// A change of several rows whose last row alone is refused (a trigger of the test's own on that
// table): the change is kept whole or not at all, in the world and in the tables after a restart,
// and what it did outside the world is taken back with it (an upload's file). A failing part used to
// leave the others: a decision kept without the task it moves, a cancel kept for some of its tasks,
// an imported entity without the record that stops a second import making it again, an interview's
// entity kept in memory only (its interview gone, so that trying again made a second one), a
// verification's result shown though its row never held it.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/refusal.hpp"
#include "testing/database_engines.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway::partial_refusal {
namespace {

namespace fs = std::filesystem;

// The value is handed to the process as GATEWAY_AUTH_TOKEN and sent back by call(), so both sides
// must use this one constant.
constexpr const char* kToken = "partial-refusal-operator-token";

// A gateway of one home, spoken to as the operator or as the signed-in account "alice".
class Gateway {
 public:
  // Members are initialised in the order they are declared, so the process is started before
  // client_ asks it for its port.
  Gateway(const fs::path& home, std::string account)
      : process_(test::GatewayProcess::start(
            test::GatewayOptions{.env = {{"GATEWAY_AUTH_TOKEN", kToken}}, .home = home})),
        client_(process_.port()),
        account_(std::move(account)) {}
  // Speaks as the operator. The content type is a parameter because the upload case has to send a
  // multipart form with its boundary.
  test::HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                       std::string type = "application/json") {
    return client_.request(method, target, body,
                           {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", type}});
  }
  // Same connection as call(), but with the account's session as the bearer token; the approval
  // decision is made this way.
  test::HttpReply as_account(const std::string& method, const std::string& target, const std::string& body) {
    return client_.request(method, target, body,
                           {{"Authorization", "Bearer " + account_}, {"Content-Type", "application/json"}});
  }
  // Meant for steps that must succeed. It returns a value, so it cannot use ASSERT: a bad status
  // is recorded as a failure and the case runs on. With exceptions turned off in the parse, a body
  // that is not JSON gives a discarded value instead of throwing here.
  Json json(const std::string& method, const std::string& target, const std::string& body = "") {
    test::HttpReply r = call(method, target, body);
    EXPECT_TRUE(r.status == 200 || r.status == 201) << method << " " << target << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  test::GatewayProcess& process() { return process_; }

 private:
  // Must stay declared before client_, whose initialiser reads the port from it; on destruction
  // the client then goes first.
  test::GatewayProcess process_;
  test::GatewayClient client_;
  // The session that signed_in_user() returned, used as a bearer token, and not the account's
  // name.
  std::string account_;
};

// The ids a case made before its last row is refused.
struct Made {
  // Fields a case does not need stay empty. The ids are plain strings held by the test, so they
  // can be used against the second gateway after the first has stopped.
  std::string entity, task, other_task, approval, mission, interview;
};

// The test body runs the parts in this order: setup, the triggers, change, nothing_kept, a
// restart, nothing_kept again, then the triggers are dropped and again runs. Since the triggers
// come after setup, `when` has to match what the change writes and need not spare the rows setup
// made.
struct Case {
  std::string name;
  // Made before the refusal, through the gateway.
  std::function<Made(Gateway&)> setup;
  // The table whose rows are refused while `when` (over NEW.) holds.
  std::string table, when;
  // The refused change, and what the answer must say besides that it was not saved.
  std::function<test::HttpReply(Gateway&, const Made&)> change;
  // Put into the expected answer as "The " + says + " was not saved: ", so it has to be the
  // gateway's own wording without the article.
  std::string says;
  // That nothing of it is there (in the world the gateway serves), checked at once and after a restart.
  std::function<void(Gateway&, const Made&, const fs::path& home)> nothing_kept;
  // Once the table takes rows again, the change goes through once (none: nothing to try again).
  std::function<void(Gateway&, const Made&)> again = {};
};

// An answer without an id gives an empty string.
std::string entity_of(Gateway& gw) {
  return gw.json("POST", "/api/entities", R"({"name":"Partial Co"})").value("id", "");
}

// Walks the disk directly, because a file left behind would not have to show in any listing.
// Folders are not counted.
std::vector<fs::path> uploaded_files(const fs::path& home) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error_code overloads keep the walk from throwing. A missing uploads folder sets ec at once
  // and gives an empty list, which reads as nothing uploaded.
  for (auto it = fs::recursive_directory_iterator(home / ".quorvessan-world" / "uploads", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path());
  }
  return out;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back(Case{
      "a decision whose task row is refused",
      [](Gateway& gw) {
        Made m;
        m.entity = entity_of(gw);
        m.task = gw.json("POST", "/api/tasks", R"({"title":"Decided task","entity_id":")" + m.entity + "\"}")
                     .value("id", "");
        // Naming the task ties the decision to a second row in another table. The trigger sits on
        // control_tasks alone, so the approval's own row would be accepted and has to be taken
        // back.
        m.approval = gw.json("POST", "/api/approvals",
                             R"({"entityId":")" + m.entity + R"(","action":"go","taskId":")" + m.task + "\"}")
                         .value("id", "");
        return m;
      },
      "control_tasks", "NEW.data LIKE '%Decided task%'",
      [](Gateway& gw, const Made& m) {
        return gw.as_account("PATCH", "/api/approvals/" + m.approval, R"({"status":"approved"})");
      },
      "approval decision",
      [](Gateway& gw, const Made& m, const fs::path&) {
        for (const auto& a : gw.json("GET", "/api/approvals")) {
          if (a.value("id", "") == m.approval) {
            EXPECT_EQ(a.value("status", ""), "pending") << a.dump();
          }
        }
        // A task may have no metadata or metadata that is not an object, so both are checked
        // before looking for approvedAt, the mark an approval would leave on the task.
        const Json task = gw.json("GET", "/api/tasks/" + m.task);
        EXPECT_FALSE(task.contains("metadata") && task["metadata"].is_object() &&
                     task["metadata"].contains("approvedAt"))
            << task.dump();
      },
      [](Gateway& gw, const Made& m) {
        // The same request as the refused one: the approval must still be open to a decision after
        // the failure and the restart.
        EXPECT_EQ(gw.as_account("PATCH", "/api/approvals/" + m.approval, R"({"status":"approved"})").status,
                  200);
      }});
  // The condition needs both the title and the cancel's text, so it refuses the cancelled version
  // of task B and lets task A's row through. A cancel saved row by row could therefore leave A
  // cancelled while B and the mission are not.
  out.push_back(Case{
      "a mission's cancel one of whose tasks is refused",
      [](Gateway& gw) {
        Made m;
        m.entity = entity_of(gw);
        m.mission =
            gw.json("POST", "/api/missions", R"({"entity_id":")" + m.entity + R"(","title":"Half cancel"})")
                .value("id", "");
        m.task = gw.json("POST", "/api/tasks", R"({"title":"Cancel A","mission_id":")" + m.mission + "\"}")
                     .value("id", "");
        m.other_task =
            gw.json("POST", "/api/tasks", R"({"title":"Cancel B","mission_id":")" + m.mission + "\"}")
                .value("id", "");
        return m;
      },
      "control_tasks", "NEW.data LIKE '%Cancel B%' AND NEW.data LIKE '%mission was cancelled%'",
      [](Gateway& gw, const Made& m) { return gw.call("POST", "/api/missions/" + m.mission + "/cancel"); },
      "mission cancel",
      [](Gateway& gw, const Made& m, const fs::path&) {
        // Compared with "cancelled" alone, since the case does not depend on which other status
        // the mission and its tasks have.
        EXPECT_NE(gw.json("GET", "/api/missions/" + m.mission).value("status", ""), "cancelled");
        EXPECT_NE(gw.json("GET", "/api/tasks/" + m.task).value("status", ""), "cancelled");
        EXPECT_NE(gw.json("GET", "/api/tasks/" + m.other_task).value("status", ""), "cancelled");
      },
      [](Gateway& gw, const Made& m) {
        EXPECT_EQ(gw.call("POST", "/api/missions/" + m.mission + "/cancel").status, 200);
        EXPECT_EQ(gw.json("GET", "/api/tasks/" + m.task).value("status", ""), "cancelled");
      }});
  // Here the refused row is a new task, recognised by its title, so it is the INSERT trigger that
  // matters. There is no again step.
  out.push_back(Case{"a mission's accepted next step whose task row is refused",
                     [](Gateway& gw) {
                       Made m;
                       m.entity = entity_of(gw);
                       m.mission = gw.json("POST", "/api/missions",
                                           R"({"entity_id":")" + m.entity + R"(","title":"Stepping"})")
                                       .value("id", "");
                       return m;
                     },
                     "control_tasks", "NEW.data LIKE '%Execute next mission step%'",
                     [](Gateway& gw, const Made& m) {
                       return gw.call("POST", "/api/missions/" + m.mission + "/actions",
                                      R"({"action":"accept_proposed_next_step"})");
                     },
                     "mission action",
                     [](Gateway& gw, const Made&, const fs::path&) {
                       // Searches the text of the whole listing, which is enough because the home
                       // is new for this case and setup makes no task.
                       const std::string tasks = gw.json("GET", "/api/tasks?limit=200").dump();
                       EXPECT_EQ(tasks.find("Execute next mission step"), std::string::npos) << tasks;
                     }});
  // A new entity's count goes from 0 to 1, and the condition refuses the row carrying that 1. The
  // uploaded bytes live on disk, where no database rollback reaches them, so the gateway has to
  // remove the file itself.
  out.push_back(Case{"an upload whose entity's count is refused",
                     [](Gateway& gw) {
                       Made m;
                       m.entity = entity_of(gw);
                       return m;
                     },
                     "entities", "NEW.data LIKE '%\"fileCount\":1%'",
                     [](Gateway& gw, const Made& m) {
                       // One part holding "bytes". The --F delimiters must agree with boundary=F
                       // in the content type below.
                       const std::string form =
                           "--F\r\nContent-Disposition: form-data; name=\"file\"; filename=\"half.txt\"\r\n"
                           "Content-Type: text/plain\r\n\r\nbytes\r\n--F--\r\n";
                       return gw.call("POST", "/api/entities/" + m.entity + "/files", form,
                                      "multipart/form-data; boundary=F");
                     },
                     "upload",
                     [](Gateway& gw, const Made& m, const fs::path& home) {
                       EXPECT_EQ(gw.json("GET", "/api/entities/" + m.entity + "/files").dump(), "[]");
                       // The streamed front() is evaluated only when the check has failed, and
                       // then the list has at least one entry.
                       EXPECT_TRUE(uploaded_files(home).empty()) << uploaded_files(home).front();
                     }});
  // Nothing is needed beforehand, because the import makes its own entity. The condition reads the
  // job_id column and not the JSON data, and job-1 has to match the jobId sent in the change.
  out.push_back(Case{"an import whose commit record is refused", [](Gateway&) { return Made{}; },
                     "import_commits", "NEW.job_id = 'job-1'",
                     [](Gateway& gw, const Made&) {
                       return gw.call("POST", "/api/entity-import/commit",
                                      R"({"jobId":"job-1","draft":{"name":"Partial Import"}})");
                     },
                     "import",
                     [](Gateway& gw, const Made&, const fs::path&) {
                       EXPECT_EQ(gw.json("GET", "/api/entities").dump().find("Partial Import"),
                                 std::string::npos);
                     },
                     [](Gateway& gw, const Made&) {
                       // The first commit after the triggers are gone must succeed under the same
                       // job id, which shows that the refused attempt did not use the id up.
                       EXPECT_EQ(gw.call("POST", "/api/entity-import/commit",
                                         R"({"jobId":"job-1","draft":{"name":"Partial Import"}})")
                                     .status,
                                 200);
                       // A retry of the job is answered by the entity it made: one entity, not two.
                       EXPECT_EQ(gw.call("POST", "/api/entity-import/commit",
                                         R"({"jobId":"job-1","draft":{"name":"Partial Import"}})")
                                     .status,
                                 409);
                       int made = 0;
                       // Held in a named variable because the loop runs over a member of it;
                       // looping over a member of the returned temporary would leave a dangling
                       // reference.
                       const Json listed = gw.json("GET", "/api/entities");
                       // The comparison adds 1 for a match and 0 otherwise, so 2 would mean the
                       // job made its entity twice.
                       for (const auto& e : listed["items"]) made += e.value("name", "") == "Partial Import";
                       EXPECT_EQ(made, 1);
                     }});
  out.push_back(
      Case{"an interview's entity whose row is refused",
           [](Gateway& gw) {
             Made m;
             // The session is started before the triggers exist, and the trigger goes on entities,
             // so the completion is what gets refused.
             m.interview =
                 gw.json("POST", "/api/entities/conversational/start", R"({"entityName":"Interview Co"})")
                     .value("sessionId", "");
             return m;
           },
           "entities", "NEW.data LIKE '%Interview Co%'",
           [](Gateway& gw, const Made& m) {
             return gw.call("POST", "/api/entities/conversational/complete",
                            Json{{"sessionId", m.interview}, {"forceComplete", true}}.dump());
           },
           "entity",
           [](Gateway& gw, const Made&, const fs::path&) {
             // Run before and after the restart, this covers both an entity held in memory alone
             // and one that reached the table.
             EXPECT_EQ(gw.json("GET", "/api/entities").dump().find("Interview Co"), std::string::npos);
           },
           [](Gateway& gw, const Made& m) {
             // The interview was kept: completing it again makes the entity, once.
             EXPECT_EQ(gw.call("POST", "/api/entities/conversational/complete",
                               Json{{"sessionId", m.interview}, {"forceComplete", true}}.dump())
                           .status,
                       200);
             int made = 0;
             const Json listed = gw.json("GET", "/api/entities");
             for (const auto& e : listed["items"]) made += e.value("name", "") == "Interview Co";
             EXPECT_EQ(made, 1);
           }});
  // The condition matches a row whose data says "passed", so a row written when the run begins can
  // be stored and the one with the result is refused. The command `true` exits with 0, which makes
  // passed the expected result.
  out.push_back(Case{
      "a verification whose result is refused", [](Gateway&) { return Made{}; }, "verification_runs",
      "NEW.data LIKE '%\"passed\"%'",
      [](Gateway& gw, const Made&) {
        return gw.call("POST", "/api/verifications", R"({"kind":"shell","command":"true"})");
      },
      "verification's result",
      [](Gateway& gw, const Made&, const fs::path&) {
        // The run reads as its row does: begun and not finished (cut off, once a restart marked it).
        for (const auto& run : gw.json("GET", "/api/verifications")) {
          EXPECT_NE(run.value("status", ""), "passed") << run.dump();
        }
      },
      [](Gateway& gw, const Made&) {
        // Starts a new run instead of resuming the refused one; its answer must carry the result.
        EXPECT_EQ(
            gw.json("POST", "/api/verifications", R"({"kind":"shell","command":"true"})").value("status", ""),
            "passed");
      }});
  return out;
}

// The parameter is the name of a database engine, passed on to the helpers that set up the home
// and write the trigger SQL.
class PartialRefusal : public ::testing::TestWithParam<std::string> {};

TEST_P(PartialRefusal, AChangeWhoseLastRowIsRefusedIsKeptWholeOrNotAtAll) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // A new home for each case keeps one case's triggers and rows away from the next.
    qv::test::TempDir home;
    std::string why;
    // GTEST_SKIP returns from the test body, so an engine that cannot be used skips all the cases
    // for that parameter.
    if (!test::use_database_engine(home.path(), GetParam(), &why)) GTEST_SKIP() << why;
    const std::string account = test::signed_in_user(home.path());
    Made made;
    // The event is added to this, as in refuse_control_tasks_INSERT, and the drop further down
    // must build the same names.
    const std::string trigger = "refuse_" + c.table;
    {
      // The inner scope ends this gateway before the second one opens the same home.
      Gateway gw(home.path(), account);
      made = c.setup(gw);
      // Both events are covered because the refused row may be new, like the import's record, or
      // an existing one being changed, like the decided task.
      for (const char* event : {"INSERT", "UPDATE"}) {
        // The helper may give several statements for one trigger, and they are run one by one, in
        // order.
        for (const auto& sql : qv::test::refusing_trigger(GetParam(), trigger + "_" + event, event, c.table,
                                                          c.when, "the test refuses this row")) {
          test::db_execute(home.path(), sql, {});
        }
      }
      const test::HttpReply refused = c.change(gw, made);
      EXPECT_EQ(refused.status, 503) << refused.body;
      const std::string reason = test::refusal_reason(refused.body);
      EXPECT_TRUE(reason.starts_with("The " + c.says + " was not saved: ")) << refused.body;
      // The trigger's message is the database's own text and must not be passed on to the client.
      EXPECT_EQ(reason.find("the test refuses this row"), std::string::npos) << reason;
      // Checked while the process that met the refusal is still running, to catch a change undone
      // in the tables but kept in memory.
      c.nothing_kept(gw, made, home.path());
      EXPECT_EQ(gw.process().stop(), 0) << gw.process().output();
    }
    // The triggers are still in the database at this point. This start reads the state back from
    // storage, so a row that was kept while the running world hid it would show now.
    Gateway again(home.path(), account);
    c.nothing_kept(again, made, home.path());
    // An empty std::function tests as false, so cases without a second try end after the check
    // above.
    if (c.again) {
      // Dropped while the gateway is running, so the second try goes through the same process that
      // has just been checked.
      for (const char* event : {"INSERT", "UPDATE"}) {
        test::db_execute(home.path(), qv::test::drop_trigger(GetParam(), trigger + "_" + event, c.table), {});
      }
      c.again(again, made);
    }
    EXPECT_EQ(again.process().stop(), 0) << again.process().output();
  }
}

// Runs the whole list of cases once per engine, with engine_name supplying the suffix of each
// test's name.
INSTANTIATE_TEST_SUITE_P(Engines, PartialRefusal, qv::test::database_engines(), qv::test::engine_name);

}  // namespace
}  // namespace qv::gateway::partial_refusal
