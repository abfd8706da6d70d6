// Crash rows for the work itself: workspaces, tasks, missions and their engine, commands, the
// compatibility view, routing and model settings, devices, settings, backups and verifications.

#include <gtest/gtest.h>

#include "gateway/tests/durability/crash_run.hpp"

namespace qv::gateway::crash {
namespace work_rows {

// Adds rows that send one request, then read its result back over HTTP after the restart. Where a
// request needs something to act on, a setup creates it first and leaves its id in the CrashRun,
// so that paths can say $task, $mission or $provider; ids that the request itself creates come
// from its reply, as in $answer.id. Many checks look at two things, the stored record and the
// event asked for through fed(), so a change kept without its event fails the row. Changes here
// use plain send(), as no vault has to be unlocked.
Json task_after(CrashRun& r) {
  return r.get("/api/tasks/$task");
}
// Needs a setup that ran r.mission(), directly or through engine_attached, because that is where
// $mission comes from.
Json mission_after(CrashRun& r) {
  return r.get("/api/missions/$mission");
}

// The mission has to come first, since the engine request names it in its path. Rows that detach
// the engine or restart its work build on this state.
void engine_attached(CrashRun& r) {
  r.mission("Engine mission");
  r.ok("POST", "/api/missions/$mission/engine", "{}");
}

}  // namespace work_rows

// Appends to the caller's list without clearing it. The lambdas capture nothing and find what they
// need in the CrashRun passed to them, so no state leaks from one row's code into another's.
// Designated initializers must follow the order in which CrashCase declares its fields: prepare
// and setup come before change, and check comes last.
void work_cases(std::vector<CrashCase>& rows) {
  using namespace work_rows;

  rows.push_back(
      {.route = "POST /api/workspaces",
       .change = send("POST", "/api/workspaces", R"({"name":"Crash Workspace","id":"crash-ws"})"),
       .check = [](CrashRun& r) { EXPECT_TRUE(lists(r.get("/api/workspaces"), "id", "crash-ws")); }});

  // ---- tasks ----
  rows.push_back({.route = "POST /api/tasks",
                  .change = send("POST", "/api/tasks", R"({"title":"Crash probe task"})"),
                  .check = [](CrashRun& r) {
                    // The request does not choose the task's id, so it is read from the reply:
                    // $answer.id stands for the "id" field of that reply.
                    EXPECT_EQ(r.get("/api/tasks/$answer.id")["title"], "Crash probe task");
                    // The event must be found under the new task's own id, so a "task_created"
                    // belonging to some other task does not satisfy the check.
                    EXPECT_TRUE(fed(r, "task_id=$answer.id", "task_created"));
                  }});
  // The setup is a lambda because r.task() is a member function and needs the CrashRun it is
  // called on. It provides the $task used in the path, the check and the event filter.
  rows.push_back({.route = "PATCH /api/tasks/{id}",
                  .setup = [](CrashRun& r) { r.task(); },
                  .change = send("PATCH", "/api/tasks/$task",
                                 R"({"status":"completed","result":"Done, says the crash test"})"),
                  .check =
                      [](CrashRun& r) {
                        // Read once and kept, so that status and result are compared from the same
                        // answer.
                        Json t = task_after(r);
                        EXPECT_EQ(t["status"], "completed");
                        EXPECT_EQ(t["result"], "Done, says the crash test");
                        EXPECT_TRUE(fed(r, "task_id=$task", "task_completed"));
                      }});
  rows.push_back({.route = "POST /api/tasks/{id}/snooze",
                  .setup = [](CrashRun& r) { r.task(); },
                  .change = send("POST", "/api/tasks/$task/snooze", R"({"hours":5})"),
                  .check =
                      [](CrashRun& r) {
                        // Compared with the time the gateway itself answered, not with one worked
                        // out here from the 5 hours. The check thus needs no clock and no
                        // tolerance for the time the restart takes.
                        EXPECT_EQ(task_after(r)["due_at"], r.answer()["due_at"]);
                        // A snooze is expected in the feed as "task_retry_scheduled"; the event
                        // does not carry the route's name.
                        EXPECT_TRUE(fed(r, "task_id=$task", "task_retry_scheduled"));
                      }});
  // Requeues a task as r.task() made it; the compatibility row further down covers one that was
  // cancelled first.
  rows.push_back({.route = "POST /api/tasks/{id}/requeue",
                  .setup = [](CrashRun& r) { r.task(); },
                  .change = send("POST", "/api/tasks/$task/requeue"),
                  .check = [](CrashRun& r) { EXPECT_EQ(task_after(r)["status"], "queued"); }});
  rows.push_back({.route = "POST /api/tasks/{id}/cancel",
                  .setup = [](CrashRun& r) { r.task(); },
                  .change = send("POST", "/api/tasks/$task/cancel"),
                  .check =
                      [](CrashRun& r) {
                        // This route is expected to leave "cancelled", unlike the compatibility
                        // cancel below, which ends in "failed". The two expectations differ on
                        // purpose and should not be made alike.
                        EXPECT_EQ(task_after(r)["status"], "cancelled");
                        EXPECT_TRUE(fed(r, "task_id=$task", "task_cancelled"));
                      }});

  // ---- missions ----
  rows.push_back(
      {.route = "POST /api/missions",
       .setup = [](CrashRun& r) { r.entity(); },
       .change = send("POST", "/api/missions", R"({"entity_id":"$entity","title":"Crash probe mission"})"),
       .check =
           [](CrashRun& r) {
             // The mission belongs to the $entity made in setup, but it is read back by its own id
             // from the reply.
             EXPECT_EQ(r.get("/api/missions/$answer.id")["title"], "Crash probe mission");
             EXPECT_TRUE(fed(r, "mission_id=$answer.id", "mission_created"));
           }});
  // The title sent differs from the one the mission was created with, so finding it after the
  // restart shows that the rename was kept.
  rows.push_back(
      {.route = "PATCH /api/missions/{id}",
       .setup = [](CrashRun& r) { r.mission(); },
       .change = send("PATCH", "/api/missions/$mission", R"({"title":"Renamed by the crash test"})"),
       .check = [](CrashRun& r) { EXPECT_EQ(mission_after(r)["title"], "Renamed by the crash test"); }});
  rows.push_back({.route = "POST /api/missions/{id}/cancel",
                  .setup = [](CrashRun& r) { r.mission(); },
                  .change = send("POST", "/api/missions/$mission/cancel"),
                  .check =
                      [](CrashRun& r) {
                        // Both the mission's state and its event are required, so keeping just one
                        // of them is not enough.
                        EXPECT_EQ(mission_after(r)["status"], "cancelled");
                        EXPECT_TRUE(fed(r, "mission_id=$mission", "mission_cancelled"));
                      }});
  rows.push_back(
      {.route = "POST /api/missions/{id}/actions",
       .setup = [](CrashRun& r) { r.mission(); },
       .change = send("POST", "/api/missions/$mission/actions", R"({"action":"mark_user_input_needed"})"),
       .check =
           [](CrashRun& r) {
             // One action appears in three spellings: "mark_user_input_needed" is sent,
             // "user-input-needed" is the stored status and "mission_user_input_needed" is the
             // event. Changing one of them does not change the others.
             EXPECT_EQ(mission_after(r)["status"], "user-input-needed");
             EXPECT_TRUE(fed(r, "mission_id=$mission", "mission_user_input_needed"));
           }});
  rows.push_back({.route = "POST /api/missions/{id}/engine",
                  .setup = [](CrashRun& r) { r.mission(); },
                  .change = send("POST", "/api/missions/$mission/engine", "{}"),
                  .check =
                      [](CrashRun& r) {
                        Json engine = r.get("/api/missions/$mission/engine");
                        EXPECT_EQ(engine["attached"], true);
                        // Being attached is not enough: the engine must still point to the task
                        // named in the reply, not to another one created at the restart.
                        EXPECT_EQ(engine["taskId"], r.answer()["taskId"]);
                        // Answered running; a start after a crash may queue it again, but not forget it ran.
                        EXPECT_NE(r.get("/api/tasks/$answer.taskId")["status"], "backlog");
                      }});
  // Setup leaves the engine attached, so false in the check has to come from the delete.
  rows.push_back(
      {.route = "DELETE /api/missions/{id}/engine",
       .setup = engine_attached,
       .change = send("DELETE", "/api/missions/$mission/engine"),
       .check = [](CrashRun& r) { EXPECT_EQ(r.get("/api/missions/$mission/engine")["attached"], false); }});
  // Beating now takes a detached engine back to work: the engine's task is in progress again.
  rows.push_back(
      {.route = "POST /api/missions/{id}/engine/beat-now",
       .setup =
           [](CrashRun& r) {
             // Attached and then detached, so the row starts from "attached" false and the true in
             // the check must come from the beat. Left attached, the check would pass without it.
             engine_attached(r);
             r.ok("DELETE", "/api/missions/$mission/engine");
           },
       .change = send("POST", "/api/missions/$mission/engine/beat-now"),
       .check = [](CrashRun& r) { EXPECT_EQ(r.get("/api/missions/$mission/engine")["attached"], true); }});

  // ---- commands and the compatibility view ----
  rows.push_back({.route = "POST /api/commands",
                  .change = send("POST", "/api/commands",
                                 R"({"director_id":"operations","prompt":"Crash probe command"})"),
                  .check = [](CrashRun& r) {
                    // This reply names its task in "task_id", where the task routes use "id". A
                    // missing title becomes an empty string, in which the search finds nothing, so
                    // the check fails and prints the title.
                    const std::string title = r.get("/api/tasks/$answer.task_id").value("title", "");
                    // Searches for the prompt within the title and does not ask for equality, so
                    // the title may hold other text around it.
                    EXPECT_NE(title.find("Crash probe command"), std::string::npos) << title;
                    EXPECT_TRUE(fed(r, "task_id=$answer.task_id", "task_created"));
                  }});
  rows.push_back({.route = "POST /api/compat/tasks",
                  .change = send("POST", "/api/compat/tasks", R"({"title":"Crash probe compat task"})"),
                  .check = [](CrashRun& r) {
                    // Created through the compatibility route but read through the ordinary one,
                    // which shows that both work on the same tasks.
                    EXPECT_EQ(r.get("/api/tasks/$answer.id")["title"], "Crash probe compat task");
                    EXPECT_TRUE(fed(r, "task_id=$answer.id", "task_created"));
                  }});
  rows.push_back({.route = "POST /api/compat/tasks/requeue",
                  .setup =
                      [](CrashRun& r) {
                        // Cancelled before the change, so "queued" cannot be left over from setup.
                        // The cancel needs $task, so r.task() has to run first.
                        r.task();
                        r.ok("POST", "/api/tasks/$task/cancel");
                      },
                  .change = send("POST", "/api/compat/tasks/requeue", R"({"taskId":"$task"})"),
                  .check = [](CrashRun& r) { EXPECT_EQ(task_after(r)["status"], "queued"); }});
  // The compatibility routes take the task's id in the body as "taskId" and not in the path.
  rows.push_back({.route = "POST /api/compat/tasks/cancel",
                  .setup = [](CrashRun& r) { r.task(); },
                  .change = send("POST", "/api/compat/tasks/cancel", R"({"taskId":"$task"})"),
                  .check =
                      [](CrashRun& r) {
                        Json t = task_after(r);
                        // A cancel through this view is expected as a failed task with the result
                        // "Cancelled" and a "task_blocked" event. For example, a row copied from
                        // the ordinary cancel above would look for "cancelled" and
                        // "task_cancelled" and fail.
                        EXPECT_EQ(t["status"], "failed");
                        EXPECT_EQ(t["result"], "Cancelled");
                        EXPECT_TRUE(fed(r, "task_id=$task", "task_blocked"));
                      }});
  rows.push_back(
      {.route = "POST /api/compat/tasks/status",
       .setup = [](CrashRun& r) { r.task(); },
       .change = send("POST", "/api/compat/tasks/status", R"({"taskId":"$task","status":"completed"})"),
       .check =
           [](CrashRun& r) {
             // Sets the same status as the PATCH row above, and the same "task_completed" event is
             // expected, whichever route was used.
             EXPECT_EQ(task_after(r)["status"], "completed");
             EXPECT_TRUE(fed(r, "task_id=$task", "task_completed"));
           }});

  // ---- routing and model settings ----
  rows.push_back({.route = "PATCH /api/routing/task-kinds/{task_kind}",
                  .change = send("PATCH", "/api/routing/task-kinds/prompt-interpretation",
                                 R"({"mode":"deep","model":"crash-routing-model"})"),
                  .check = [](CrashRun& r) {
                    // The kind in the request path is the value matched against "taskKind" here,
                    // so the two must be changed together.
                    Json kind =
                        find_item(r.get("/api/routing/task-kinds"), "taskKind", "prompt-interpretation");
                    EXPECT_EQ(kind["model"], "crash-routing-model");
                  }});
  // The provider is found by the name sent, so no id from the reply is needed. Its base URL is a
  // loopback address.
  rows.push_back(
      {.route = "POST /api/llm/providers",
       .change = send("POST", "/api/llm/providers",
                      R"({"name":"crashstore","provider_type":"openai","base_url":"http://127.0.0.1:9/v1"})"),
       .check = [](CrashRun& r) { EXPECT_TRUE(lists(r.get("/api/llm/providers"), "name", "crashstore")); }});
  rows.push_back(
      {.route = "PATCH /api/llm/providers/{id}",
       .setup =
           [](CrashRun& r) {
             // Created without a base URL, so the one found after the restart can only have come
             // from the PATCH.
             Json made =
                 r.ok("POST", "/api/llm/providers", R"({"name":"crashstore","provider_type":"openai"})");
             // Kept for the change's path and again for the check, which looks the provider up by
             // id.
             r.set("provider", made.value("id", ""));
           },
       .change = send("PATCH", "/api/llm/providers/$provider", R"({"base_url":"http://127.0.0.1:8/v1"})"),
       .check =
           [](CrashRun& r) {
             EXPECT_EQ(find_item(r.get("/api/llm/providers"), "id", r.var("provider"))["base_url"],
                       "http://127.0.0.1:8/v1");
           }});
  // The key is checked against the provider's model list (the loopback model server), then kept in
  // the credential store: the provider's status then reads it from there.
  rows.push_back(
      {.route = "POST /api/llm/providers/{name}/credential",
       .prepare =
           [](CrashRun& r) {
             // GTEST_SKIP marks the test as skipped and returns from this lambda alone; it does
             // not by itself stop the code that called it. It works here because the lambda
             // returns nothing.
             if (!r.keyring())
               GTEST_SKIP() << "no D-Bus session tools or gnome-keyring for the credential store";
           },
       .change = send("POST", "/api/llm/providers/keylab/credential", R"({"api_key":"sk-crash-stored"})"),
       .check =
           [](CrashRun& r) {
             // This row creates no "keylab" provider and relies on the gateway under test already
             // having one. The name in the request path and the one looked up here must agree.
             Json status = find_item(r.get("/api/llm/provider-status"), "name", "keylab");
             EXPECT_EQ(status["secretConfigured"], true) << status.dump();
           }});
  // Rows made by nothing_durable have no check; the text given is the reason why. If such a route
  // starts to store something, it needs a full row in place of this one.
  rows.push_back(
      nothing_durable("POST /api/llm/providers/{name}/test",
                      "a probe of the provider's model list; it answers what it found and keeps nothing"));
  rows.push_back(nothing_durable("POST /api/llm/providers/{name}/verify",
                                 "one trial chat with the provider; it answers the reply and keeps nothing"));
  rows.push_back(
      {.route = "POST /api/llm/models",
       .setup =
           [](CrashRun& r) {
             Json made =
                 r.ok("POST", "/api/llm/providers", R"({"name":"crashstore","provider_type":"openai"})");
             // A model belongs to a provider, so the provider's id must be stored before the
             // change can name it as $provider.
             r.set("provider", made.value("id", ""));
           },
       .change = send("POST", "/api/llm/models", R"({"provider_id":"$provider","name":"crash-model"})"),
       .check = [](CrashRun& r) { EXPECT_TRUE(lists(r.get("/api/llm/models"), "id", r.answer()["id"])); }});
  rows.push_back({.route = "PATCH /api/llm/models/{id}",
                  .setup =
                      [](CrashRun& r) {
                        // Two steps in a fixed order: the model's body names $provider, so that
                        // has to be set before the model is requested, and the model's own id is
                        // then kept for the change.
                        const Json provider = r.ok("POST", "/api/llm/providers",
                                                   R"({"name":"crashstore","provider_type":"openai"})");
                        r.set("provider", provider.value("id", ""));
                        Json model = r.ok("POST", "/api/llm/models",
                                          R"({"provider_id":"$provider","name":"crash-model"})");
                        r.set("model", model.value("id", ""));
                      },
                  .change = send("PATCH", "/api/llm/models/$model", R"({"name":"crash-model-renamed"})"),
                  .check =
                      [](CrashRun& r) {
                        // Looked up by id because the name is what the change replaces; a search
                        // for the old name would find nothing once the rename was kept.
                        EXPECT_EQ(find_item(r.get("/api/llm/models"), "id", r.var("model"))["name"],
                                  "crash-model-renamed");
                      }});
  rows.push_back({.route = "POST /api/llm/mode",
                  .change = send("POST", "/api/llm/mode", R"({"mode":"fast"})"),
                  .check = [](CrashRun& r) { EXPECT_EQ(r.get("/api/llm/mode")["mode"], "fast"); }});
  rows.push_back(
      {.route = "POST /api/llm/profile",
       .change = send("POST", "/api/llm/profile", R"({"provider":"keylab","model":"crash-profile-model"})"),
       .check = [](CrashRun& r) {
         Json profile = r.get("/api/llm/profile");
         // Provider and model are sent in one request and both are checked, so a profile of which
         // just one half was kept fails.
         EXPECT_EQ(profile["provider"], "keylab");
         EXPECT_EQ(profile["model"], "crash-profile-model");
       }});
  rows.push_back(
      {.route = "PATCH /api/routing/model-tiers/{tier}",
       .change = send("PATCH", "/api/routing/model-tiers/interpreter", R"({"model":"crash-tier-model"})"),
       .check = [](CrashRun& r) {
         // The tier is named in the path and found again in the list by its "tier" field, so both
         // must say "interpreter".
         EXPECT_EQ(find_item(r.get("/api/routing/model-tiers"), "tier", "interpreter")["model"],
                   "crash-tier-model");
       }});

  // ---- devices ----
  rows.push_back({.route = "POST /api/devices",
                  .change = send("POST", "/api/devices",
                                 R"({"platform":"ios","installId":"crash-install","label":"Phone"})"),
                  .check = [](CrashRun& r) {
                    EXPECT_TRUE(lists(r.get("/api/devices"), "installId", "crash-install"));
                  }});
  rows.push_back({.route = "POST /api/devices/register",
                  .change = send("POST", "/api/devices/register",
                                 R"({"platform":"android","installId":"crash-install"})"),
                  .check = [](CrashRun& r) {
                    // The registration is read from the same device list as the row above, so both
                    // routes are expected to feed one store.
                    EXPECT_TRUE(lists(r.get("/api/devices"), "installId", "crash-install"));
                  }});
  rows.push_back(
      {.route = "DELETE /api/devices/{id}",
       .setup =
           [](CrashRun& r) {
             // The delete route works by the device's id and not by its installId, so the id is
             // taken from this reply and kept as $device.
             Json made = r.ok("POST", "/api/devices", R"({"platform":"ios","installId":"crash-install"})");
             r.set("device", made.value("id", ""));
           },
       .change = send("DELETE", "/api/devices/$device"),
       .check = [](CrashRun& r) { EXPECT_FALSE(lists(r.get("/api/devices"), "id", r.var("device"))); }});

  // ---- settings, backups, verifications ----
  rows.push_back(
      {.route = "PATCH /api/cloud/config",
       .change = send("PATCH", "/api/cloud/config", R"({"region":"eu-west-3"})"),
       .check = [](CrashRun& r) { EXPECT_EQ(r.get("/api/cloud/config")["region"], "eu-west-3"); }});
  rows.push_back(
      {.route = "POST /api/storage/backends",
       .change = send("POST", "/api/storage/backends", R"({"name":"crash-store","backend_type":"local"})"),
       .check = [](CrashRun& r) {
         // The backend is looked up by the name it was created with, so the check needs nothing
         // from the reply.
         EXPECT_TRUE(lists(r.get("/api/storage/backends"), "name", "crash-store"));
       }});
  // The backup's object lives in the (loopback) bucket, which the restart does not touch; the answer
  // promises it is there.
  rows.push_back({.route = "POST /api/admin/backup",
                  .prepare = [](CrashRun& r) { r.s3(); },
                  .change = send("POST", "/api/admin/backup"),
                  .check =
                      [](CrashRun& r) {
                        Json status = r.get("/api/admin/backup");
                        // Stays false when the list is missing or empty, so both cases fail the
                        // check below, which prints the whole status to show what was listed.
                        bool found = false;
                        // value() returns the list by value, and the loop keeps that temporary
                        // alive until it ends. The keys are compared one by one with the key in
                        // the backup's reply.
                        for (const auto& key : status.value("backups", Json::array()))
                          found |= key == r.answer()["key"];
                        EXPECT_TRUE(found) << status.dump();
                      }});
  rows.push_back({.route = "POST /api/verifications",
                  .change = send("POST", "/api/verifications", R"({"kind":"shell","command":"true"})"),
                  .check = [](CrashRun& r) {
                    // Found by the id in the reply, so an earlier run of the same command could
                    // not be mistaken for this one.
                    Json run = find_item(r.get("/api/verifications"), "id", r.answer()["id"]);
                    // The shell's "true" exits with 0, so the run is expected to have passed. It
                    // is the stored outcome that has to outlive the restart, not just the entry
                    // for the run.
                    EXPECT_EQ(run["status"], "passed") << run.dump();
                  }});
}

}  // namespace qv::gateway::crash
