// Crash rows for the rest of the world the operator works in: approvals, captures and their review,
// chat, directors and agents, orchestration rules, check-ins, the canvas, webhooks, the schedule and
// the voice ticket.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "gateway/src/state/director.hpp"
#include "gateway/src/store/director_lessons_store.hpp"
#include "gateway/tests/durability/crash_run.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "memory/database.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway::crash {
namespace world_rows {

// Builds the table of crash cases for approvals, captures, chat, directors, agents, rules,
// heartbeats, the canvas, webhooks, the schedule and the voice ticket. A row names a route and
// gives a change, which is the request under test, and a check that reads the outcome back; where
// state is needed first, prepare works on the home before the gateway runs and setup sends
// requests to it. The steps share nothing but the CrashRun: names stored with set come back
// through var or as $name in paths and bodies, and the change's reply through answer. Routes that
// keep nothing are entered with a reason instead.
Json capture_after(CrashRun& r) {
  return find_item(r.get("/api/captures"), "id", r.var("capture"));
}

// An account of the default workspace with a live session ("alice"), made in the home's database
// before the first start: deciding an approval takes a signed-in person.
void signed_in_alice(CrashRun& r) {
  // The stored value is what the approval row passes as the last argument of its call, as $alice,
  // so that request alone is made as this person.
  r.set("alice", test::signed_in_user(r.home()));
}

// A lesson of the operations director ("lesson"), stored before the first start as a conversation
// would leave it.
void stored_lesson(CrashRun& r) {
  // The pools are declared before the database and the store, so they are destroyed last: the
  // database does its work on pools.io() and must not outlive it.
  BlockingPools pools;
  auto db = memory::open_database(test::home_database_url(r.home()), pools.io());
  // ASSERT leaves only this function, which is why it returns void. After a failure here "lesson"
  // is never set.
  ASSERT_TRUE(db) << db.error().joined();
  DirectorLessonsStore store(*db);
  // No gateway has run on this home yet, so the schema has to be created here before a lesson can
  // be appended.
  ASSERT_TRUE(qv::test::run_coro(store.init_schema()));
  DirectorLesson lesson;
  lesson.id = "lesson-crash-1";
  // Must be the director named in the row's DELETE path and in the list its check reads, or the
  // request would look for the lesson under another director.
  lesson.director_id = "operations";
  lesson.scope = "general";
  lesson.lesson = "Ask before sending invoices.";
  lesson.source = "conversation";
  lesson.created_at = "2026-01-02T09:00:00Z";
  ASSERT_TRUE(qv::test::run_coro(store.append_lesson(lesson)));
  r.set("lesson", lesson.id);
}

// Makes the two nodes the canvas rows work on, through the API, so it belongs in setup and not in
// prepare. The node rows use only $node; an edge needs $other as its second end.
void canvas_nodes(CrashRun& r) {
  r.set("node", r.ok("POST", "/api/canvas/nodes", R"({"kind":"note","label":"Crash node","x":10,"y":20})")
                    .value("id", ""));
  r.set("other", r.ok("POST", "/api/canvas/nodes", R"({"kind":"note","label":"Other node","x":90,"y":20})")
                     .value("id", ""));
}

// Used as a prepare step, so that a machine without a keychain is found out before any webhook
// request is made. GTEST_SKIP returns from this function only and marks the running test as
// skipped.
void needs_keyring(CrashRun& r) {
  if (!r.keyring())
    GTEST_SKIP() << "no D-Bus session tools or gnome-keyring: webhook secrets need a keychain";
}

// The user's turn is in the chat's file of the local vault.
void chat_kept(CrashRun& r) {
  // Stays false when the vault directory is missing, cannot be walked or holds no match, so each
  // of these ends in the one expectation after the loop.
  bool found = false;
  std::error_code ec;
  // The error_code forms are used for opening and advancing, so a missing directory or a failed
  // step ends the loop through ec instead of throwing out of the check.
  for (auto it = std::filesystem::recursive_directory_iterator(r.home() / ".quorvessan-world" / "vault", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    // Each file is read whole and searched as raw bytes, so the check depends neither on the
    // file's name nor on the layout around the message.
    std::ifstream in(it->path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    found |= text.find("Crash chat probe") != std::string::npos;
  }
  // EXPECT and not ASSERT: the conversation is still read through the API below, so a failure
  // tells whether the file, the API's view or both lost the turn.
  EXPECT_TRUE(found) << "no file of the local vault holds the user's turn";
  // The conversation as every tab and browser of the caller reads it back.
  const Json kept = r.get("/api/chat/sessions/crash-chat");
  // These two assertions guard the indexing that follows: without "turns", or with fewer than two
  // of them, the function ends here and prints the reply.
  ASSERT_TRUE(kept.contains("turns")) << kept.dump();
  // Exactly two: the user's message and the model's reply. A lost reply gives 1 and a turn stored
  // twice gives 3, and both fail.
  ASSERT_EQ(kept["turns"].size(), 2u) << kept.dump();
  EXPECT_EQ(kept["turns"][0]["content"], "Crash chat probe");
  // The text the two chat rows give the fake model in prepare; change it there and here together.
  EXPECT_EQ(kept["turns"][1]["content"], "Noted.");
}

}  // namespace world_rows

// Appends to the caller's list and leaves the rows already in it alone. The rows are used after
// this function has returned, so their lambdas capture nothing and take all they need from the
// CrashRun.
void world_cases(std::vector<CrashCase>& rows) {
  using namespace world_rows;

  // ---- approvals ----
  rows.push_back(
      {.route = "POST /api/approvals",
       .setup = [](CrashRun& r) { r.entity(); },
       .change =
           send("POST", "/api/approvals", R"({"entityId":"$entity","action":"send_email","detail":"crash"})"),
       .check =
           [](CrashRun& r) {
             // The id comes from the change's own reply, so the record looked up is the one the
             // client was told about, not merely some pending approval.
             EXPECT_EQ(find_item(r.get("/api/approvals"), "id", r.answer()["id"])["status"], "pending");
             // The approval and its feed entry are checked separately: a record kept without its
             // event fails here even though the line above passes.
             EXPECT_TRUE(fed(r, "entity_id=$entity", "approval_request_created"));
           }});
  // The fields are designated initializers, which C++ requires in the order of declaration:
  // prepare before setup, setup before change, change before check. A step that is not needed is
  // left out.
  rows.push_back(
      {.route = "PATCH /api/approvals/{id}",
       .prepare = signed_in_alice,
       .setup =
           [](CrashRun& r) {
             // The one call that supplies names here, so it has to leave both $entity and $task
             // set: the approval's body uses both, and the check uses them again.
             r.task();
             Json made = r.ok("POST", "/api/approvals",
                              R"({"entityId":"$entity","taskId":"$task","action":"send_email"})");
             r.set("approval", made.value("id", ""));
           },
       .change =
           [](CrashRun& r) {
             // Written as a lambda because the call carries a fourth argument, the signed-in
             // person, which the rows built with send do not pass.
             return r.call("PATCH", "/api/approvals/$approval", R"({"status":"rejected"})", "$alice");
           },
       .check =
           [](CrashRun& r) {
             EXPECT_EQ(find_item(r.get("/api/approvals"), "id", r.var("approval"))["status"], "rejected");
             // One request changes two records: rejecting the approval also cancels the task it
             // was made for. Reading both catches a crash that kept only one half.
             EXPECT_EQ(r.get("/api/tasks/$task")["status"], "cancelled");
             EXPECT_TRUE(fed(r, "entity_id=$entity", "approval_request_resolved"));
           }});

  // ---- captures ----
  rows.push_back(
      {.route = "POST /api/captures",
       .change = send("POST", "/api/captures", R"({"raw_text":"Crash probe capture"})"),
       .check = [](CrashRun& r) { EXPECT_TRUE(lists(r.get("/api/captures"), "id", r.answer()["id"])); }});
  // The capture is made in setup, so it exists before the request under test and $capture can
  // stand in its path. The other rows that act on an existing capture do the same.
  rows.push_back(
      {.route = "PATCH /api/captures/{id}",
       .setup = [](CrashRun& r) { r.capture(); },
       .change = send("PATCH", "/api/captures/$capture", R"({"summary":"Summary from the crash test"})"),
       .check = [](CrashRun& r) { EXPECT_EQ(capture_after(r)["summary"], "Summary from the crash test"); }});
  rows.push_back({.route = "POST /api/captures/{id}/dismiss",
                  .setup = [](CrashRun& r) { r.capture(); },
                  .change = send("POST", "/api/captures/$capture/dismiss"),
                  .check = [](CrashRun& r) { EXPECT_EQ(capture_after(r)["status"], "dismissed"); }});
  // The capture names the entity's domain, a signal strong enough to be applied.
  rows.push_back({.route = "POST /api/captures/{id}/route",
                  .setup =
                      [](CrashRun& r) {
                        // The order matters: the PATCH needs $entity, and the domain must be on
                        // the entity before the route request compares the capture with it.
                        r.entity();
                        r.ok("PATCH", "/api/entities/$entity",
                             R"({"setup":{"primaryDomain":"crashco.example"}})");
                        // The link's host, crashco.example, is the primaryDomain set just above.
                        // Change one without the other and the capture no longer names the
                        // entity's domain.
                        r.capture("Pricing page is broken: https://crashco.example/pricing");
                      },
                  .change = send("POST", "/api/captures/$capture/route", R"({"auto_apply":true})"),
                  .check =
                      [](CrashRun& r) {
                        // Asked for with auto_apply, but the reply says whether it happened.
                        // Checking it first separates a match that was not applied from an applied
                        // one that was lost, which the next line would catch.
                        EXPECT_EQ(r.answer()["applied"], true) << r.answer().dump();
                        EXPECT_EQ(capture_after(r)["entity_id"], r.var("entity"));
                      }});
  rows.push_back({.route = "POST /api/captures/{id}/attach",
                  .setup =
                      [](CrashRun& r) {
                        // Both are needed before the change: $capture fills the path and $entity
                        // the body.
                        r.entity();
                        r.capture();
                      },
                  .change = send("POST", "/api/captures/$capture/attach", R"({"entity_id":"$entity"})"),
                  .check = [](CrashRun& r) { EXPECT_EQ(capture_after(r)["entity_id"], r.var("entity")); }});
  rows.push_back(
      {.route = "POST /api/captures/{id}/promote-task",
       .setup = [](CrashRun& r) { r.capture(); },
       .change = send("POST", "/api/captures/$capture/promote-task", R"({"title":"Promoted crash task"})"),
       .check =
           [](CrashRun& r) {
             // Promotion leaves three traces, each checked: the capture's new status, the task
             // itself and the task's feed entry.
             EXPECT_EQ(capture_after(r)["status"], "promoted_to_task");
             // The task is created by the change, so its id is known only from the reply. It is
             // joined into the path and the feed query by hand instead of through a $name.
             const std::string task = r.answer()["task"].value("id", "");
             EXPECT_EQ(r.get("/api/tasks/" + task)["title"], "Promoted crash task");
             EXPECT_TRUE(fed(r, "task_id=" + task, "task_created"));
           }});
  rows.push_back(
      {.route = "POST /api/captures/{id}/promote-memory",
       .setup = [](CrashRun& r) { r.capture(); },
       .change = send("POST", "/api/captures/$capture/promote-memory", R"({"title":"Crash memory"})"),
       .check = [](CrashRun& r) { EXPECT_EQ(capture_after(r)["status"], "promoted_to_memory"); }});
  rows.push_back({.route = "POST /api/captures/{id}/update-narrative",
                  .setup =
                      [](CrashRun& r) {
                        // The entity whose narrative is updated is named in the body; what the
                        // check reads back is the status of the capture.
                        r.entity();
                        r.capture();
                      },
                  .change = send("POST", "/api/captures/$capture/update-narrative",
                                 R"({"entity_id":"$entity","note":"Crash narrative"})"),
                  .check = [](CrashRun& r) { EXPECT_EQ(capture_after(r)["status"], "narrative_updated"); }});
  rows.push_back({.route = "POST /api/external-captures",
                  .change = send("POST", "/api/external-captures",
                                 R"({"raw_text":"External crash probe","source":"cli"})"),
                  .check = [](CrashRun& r) {
                    // This route nests the new record under "capture" in its reply, where POST
                    // /api/captures has the id at the top level.
                    EXPECT_TRUE(lists(r.get("/api/captures"), "id", r.answer()["capture"]["id"]));
                  }});
  rows.push_back({.route = "POST /api/external-captures/batch",
                  .change = send("POST", "/api/external-captures/batch",
                                 R"({"items":[{"raw_text":"Batch crash probe","source":"cli"}]})"),
                  .check = [](CrashRun& r) {
                    // The batch sends one item, so results[0] is its result; the id sits one level
                    // deeper than in the single route.
                    EXPECT_TRUE(
                        lists(r.get("/api/captures"), "id", r.answer()["results"][0]["capture"]["id"]));
                  }});
  // No route reads the attachments back: the stored file and its row are what the answer promises.
  rows.push_back({.route = "POST /api/chat/attachments",
                  .change =
                      [](CrashRun& r) {
                        // The body is multipart and not JSON, so the call names its own content
                        // type; the empty argument before it is the place where the approval row
                        // passes $alice.
                        return r.call("POST", "/api/chat/attachments",
                                      multipart_file("crash.txt", "attached"), "", kMultipartType);
                      },
                  .check =
                      [](CrashRun& r) {
                        // The reply's path is opened directly, as test and gateway share a file
                        // system. A reply without a path gives an empty name, the stream does not
                        // open, and the comparison below fails on an empty text.
                        std::ifstream in(r.answer().value("path", ""), std::ios::binary);
                        std::string kept((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
                        // Compares the whole content, so a file that exists but is empty or cut
                        // short fails too.
                        EXPECT_EQ(kept, "attached");
                        bool row = false;
                        // Reads the home's database itself and looks through all rows for the id
                        // in the reply. File and row are checked apart, since either could survive
                        // a crash without the other.
                        for (const auto& found : test::db_rows(r.home(), "SELECT id FROM chat_attachments")) {
                          // The column is tested before it is dereferenced, so a row with no value
                          // there is passed over.
                          row |= found.text(0) && *found.text(0) == r.answer().value("id", "");
                        }
                        EXPECT_TRUE(row);
                      }});

  // ---- interpretation and chat ----
  rows.push_back(
      nothing_durable("POST /api/capture/interpret",
                      "the model's reading of a text, answered for the client to confirm; nothing is "
                      "kept until the commit"));
  // The draft's task is created by the commit, and its id is the reply's taskId, reached in the
  // check as $answer.taskId.
  rows.push_back({.route = "POST /api/capture/commit",
                  .change = send("POST", "/api/capture/commit",
                                 R"({"intent":"create_task","draft":{"taskTitle":"Committed crash task"}})"),
                  .check = [](CrashRun& r) {
                    EXPECT_EQ(r.get("/api/tasks/$answer.taskId")["title"], "Committed crash task");
                    EXPECT_TRUE(fed(r, "task_id=$answer.taskId", "task_created"));
                  }});
  // The fake model is set in prepare so that it is in place before the gateway starts. The
  // message, the session id and the reply are all repeated in chat_kept, so the three must be
  // changed together.
  rows.push_back(
      {.route = "POST /api/capture/chat",
       .prepare =
           [](CrashRun& r) { r.set_model_answer([](const qv::test::FakeRequest&) { return "Noted."; }); },
       .change =
           send("POST", "/api/capture/chat", R"({"message":"Crash chat probe","sessionId":"crash-chat"})"),
       .check = chat_kept});
  // Same message, session and check as the row above: streamed or not, a chat must leave the same
  // two turns and the same text in the vault.
  rows.push_back(
      {.route = "POST /api/capture/chat/stream",
       .prepare =
           [](CrashRun& r) { r.set_model_answer([](const qv::test::FakeRequest&) { return "Noted."; }); },
       .change = send("POST", "/api/capture/chat/stream",
                      R"({"message":"Crash chat probe","sessionId":"crash-chat"})"),
       .check = chat_kept});

  // ---- directors, agents, rules ----
  rows.push_back(
      {.route = "PATCH /api/directors/{id}",
       .change = send("PATCH", "/api/directors/operations", R"({"modelName":"crash-director-model"})"),
       .check = [](CrashRun& r) {
         // No step creates the "operations" director; the rows that use it rely on a new home
         // having it already.
         EXPECT_EQ(find_item(r.get("/api/directors"), "id", "operations")["modelName"],
                   "crash-director-model");
       }});
  rows.push_back({.route = "POST /api/directors/{id}/heartbeat",
                  .change = send("POST", "/api/directors/operations/heartbeat", R"({"enabled":true})"),
                  .check = [](CrashRun& r) {
                    // The request says "enabled", while the director's record shows the setting as
                    // "heartbeatEnabled".
                    EXPECT_EQ(find_item(r.get("/api/directors"), "id", "operations")["heartbeatEnabled"],
                              true);
                  }});
  // The lesson has to be there before the deletion, and it is written straight into the database
  // by prepare, so this row needs no setup.
  rows.push_back({.route = "DELETE /api/directors/{id}/lessons/{lesson_id}",
                  .prepare = stored_lesson,
                  .change = send("DELETE", "/api/directors/operations/lessons/$lesson"),
                  .check = [](CrashRun& r) {
                    // Looks for the stored id and not for an empty list, so other lessons of the
                    // director would not disturb the check.
                    EXPECT_FALSE(lists(r.get("/api/directors/operations/lessons"), "id", r.var("lesson")));
                  }});
  rows.push_back(
      {.route = "POST /api/agent-groups",
       .change = send("POST", "/api/agent-groups", R"({"name":"Crash Crew"})"),
       .check = [](CrashRun& r) { EXPECT_TRUE(lists(r.get("/api/agent-groups"), "id", r.answer()["id"])); }});
  // Here "operations" is used as a group id, again without a setup step, so the group has to exist
  // in a new home as well.
  rows.push_back(
      {.route = "POST /api/agents",
       .change =
           send("POST", "/api/agents", R"({"group_id":"operations","name":"Crash Agent","role":"Tester"})"),
       .check = [](CrashRun& r) { EXPECT_TRUE(lists(r.get("/api/agents"), "id", r.answer()["id"])); }});
  rows.push_back(
      {.route = "POST /api/agents/{group_id}/send",
       .change = send("POST", "/api/agents/operations/send", R"({"content":"Crash message to the crew"})"),
       // The memory store keeps the text; the id and time are the world's copy's.
       .check = [](CrashRun& r) {
         Json thread = r.get("/api/agents/operations/messages");
         // Sent as "content" but read back as "text". The whole thread is printed on failure,
         // which shows which of the two halves is absent.
         EXPECT_TRUE(lists(thread, "text", "Crash message to the crew")) << thread.dump();
         EXPECT_TRUE(lists(thread, "id", r.answer()["id"])) << thread.dump();
       }});
  rows.push_back({.route = "POST /api/orchestration/rules",
                  .change = send("POST", "/api/orchestration/rules",
                                 R"({"match_tag":"crash","director_id":"operations"})"),
                  .check = [](CrashRun& r) {
                    EXPECT_TRUE(lists(r.get("/api/orchestration/rules"), "id", r.answer()["id"]));
                  }});

  // ---- check-ins ----
  rows.push_back(
      {.route = "POST /api/heartbeats",
       .change = send(
           "POST", "/api/heartbeats",
           R"({"name":"Crash beat","targetKind":"workspace","directorId":"operations","cadenceSecs":3600})"),
       .check = [](CrashRun& r) { EXPECT_TRUE(lists(r.get("/api/heartbeats"), "id", r.answer()["id"])); }});
  rows.push_back(
      {.route = "PATCH /api/heartbeats/{id}",
       .setup =
           [](CrashRun& r) {
             // The heartbeat is made in setup and its id kept as $beat, so the PATCH is the only
             // change under test.
             r.set(
                 "beat",
                 r.ok("POST", "/api/heartbeats",
                      R"({"name":"Crash beat","targetKind":"workspace","directorId":"operations","cadenceSecs":3600})")
                     .value("id", ""));
           },
       .change = send("PATCH", "/api/heartbeats/$beat", R"({"name":"Renamed crash beat","enabled":false})"),
       .check =
           [](CrashRun& r) {
             // The record is fetched once and both fields are read from that copy: a change kept
             // for the name but not for "enabled" fails.
             Json beat = find_item(r.get("/api/heartbeats"), "id", r.var("beat"));
             EXPECT_EQ(beat["name"], "Renamed crash beat");
             EXPECT_EQ(beat["enabled"], false);
           }});
  rows.push_back(
      {.route = "DELETE /api/heartbeats/{id}",
       .setup =
           [](CrashRun& r) {
             // A deletion's check works with the id saved here, not with the reply to the DELETE.
             r.set(
                 "beat",
                 r.ok("POST", "/api/heartbeats",
                      R"({"name":"Crash beat","targetKind":"workspace","directorId":"operations","cadenceSecs":3600})")
                     .value("id", ""));
           },
       .change = send("DELETE", "/api/heartbeats/$beat"),
       .check = [](CrashRun& r) { EXPECT_FALSE(lists(r.get("/api/heartbeats"), "id", r.var("beat"))); }});

  // ---- the canvas ----
  rows.push_back(
      {.route = "POST /api/canvas/nodes",
       .change = send("POST", "/api/canvas/nodes", R"({"kind":"note","label":"Crash node","x":10,"y":20})"),
       .check = [](CrashRun& r) {
         // GET /api/canvas answers nodes and edges together: nodes are under "items", edges under
         // "edges".
         EXPECT_TRUE(lists(r.get("/api/canvas")["items"], "id", r.answer()["id"]));
       }});
  rows.push_back({.route = "PATCH /api/canvas/nodes/{id}",
                  .setup = canvas_nodes,
                  .change = send("PATCH", "/api/canvas/nodes/$node", R"({"label":"Renamed crash node"})"),
                  .check = [](CrashRun& r) {
                    EXPECT_EQ(find_item(r.get("/api/canvas")["items"], "id", r.var("node"))["label"],
                              "Renamed crash node");
                  }});
  rows.push_back({.route = "DELETE /api/canvas/nodes/{id}",
                  .setup = canvas_nodes,
                  .change = send("DELETE", "/api/canvas/nodes/$node"),
                  .check = [](CrashRun& r) {
                    EXPECT_FALSE(lists(r.get("/api/canvas")["items"], "id", r.var("node")));
                  }});
  // An edge joins two existing nodes, so both ends are made in setup and the change adds the edge
  // alone.
  rows.push_back({.route = "POST /api/canvas/edges",
                  .setup = canvas_nodes,
                  .change = send("POST", "/api/canvas/edges", R"({"fromNode":"$node","toNode":"$other"})"),
                  .check = [](CrashRun& r) {
                    EXPECT_TRUE(lists(r.get("/api/canvas")["edges"], "id", r.answer()["id"]));
                  }});
  rows.push_back(
      {.route = "DELETE /api/canvas/edges/{id}",
       .setup =
           [](CrashRun& r) {
             // Must come first: the edge's body refers to $node and $other, which this call sets.
             canvas_nodes(r);
             r.set("edge", r.ok("POST", "/api/canvas/edges", R"({"fromNode":"$node","toNode":"$other"})")
                               .value("id", ""));
           },
       .change = send("DELETE", "/api/canvas/edges/$edge"),
       .check =
           [](CrashRun& r) { EXPECT_FALSE(lists(r.get("/api/canvas")["edges"], "id", r.var("edge"))); }});

  // ---- webhooks, the schedule, voice ----
  rows.push_back(
      {.route = "POST /api/webhooks",
       .prepare = needs_keyring,
       .change = send("POST", "/api/webhooks", R"({"url":"https://hooks.example/crash"})"),
       .check = [](CrashRun& r) { EXPECT_TRUE(lists(r.get("/api/webhooks"), "id", r.answer()["id"])); }});
  // Deleting needs the keyring too, because setup first creates a webhook, and that is where the
  // secret is stored.
  rows.push_back(
      {.route = "DELETE /api/webhooks/{id}",
       .prepare = needs_keyring,
       .setup =
           [](CrashRun& r) {
             r.set("webhook",
                   r.ok("POST", "/api/webhooks", R"({"url":"https://hooks.example/crash"})").value("id", ""));
           },
       .change = send("DELETE", "/api/webhooks/$webhook"),
       .check = [](CrashRun& r) { EXPECT_FALSE(lists(r.get("/api/webhooks"), "id", r.var("webhook"))); }});
  rows.push_back(
      {.route = "POST /api/schedule",
       .change = send(
           "POST", "/api/schedule",
           R"({"cronExpression":"0 0 9 * * *","agentId":"ops-coordinator","taskDescription":"Crash schedule"})"),
       .check = [](CrashRun& r) { EXPECT_TRUE(lists(r.get("/api/schedule"), "id", r.answer()["id"])); }});
  rows.push_back(
      {.route = "DELETE /api/schedule/{id}",
       .setup =
           [](CrashRun& r) {
             // The entry is created with the same body as in the row above, and its id is kept as
             // $schedule for the DELETE path and the check.
             r.set(
                 "schedule",
                 r.ok("POST", "/api/schedule",
                      R"({"cronExpression":"0 0 9 * * *","agentId":"ops-coordinator","taskDescription":"Crash schedule"})")
                     .value("id", ""));
           },
       .change = send("DELETE", "/api/schedule/$schedule"),
       .check = [](CrashRun& r) { EXPECT_FALSE(lists(r.get("/api/schedule"), "id", r.var("schedule"))); }});
  rows.push_back(
      nothing_durable("POST /api/voice/ticket",
                      "a single-use ticket for the voice socket, valid 60 s and kept in memory by design: "
                      "a restart forgets it"));
  // The answer of an /api path no route takes: a 404 that touches nothing.
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    // Four methods with two patterns give eight rows, from "POST /api" to "DELETE /api/{*path}".
    // The bare "/api" is listed separately because the wildcard pattern stands for paths below it.
    for (const char* pattern : {"/api", "/api/{*path}"}) {
      // The method is wrapped in std::string because two C string pointers cannot be joined with
      // +.
      rows.push_back(nothing_durable(std::string(method) + " " + pattern,
                                     "the 404 of an /api path no route takes: it changes nothing"));
    }
  }
}

}  // namespace qv::gateway::crash
