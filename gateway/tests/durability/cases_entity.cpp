// Crash rows for entities and what hangs off them: their workspace, files, actions, connections and
// connection sessions, enrichment, imports, the creation interview, source ingestion and coding-agent
// runs.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/durability/crash_run.hpp"

namespace qv::gateway::crash {
namespace entity_rows {

Json entity_after(CrashRun& r) {
  // Reads whichever entity $entity names, so r.entity(), r.connection() or seeded_entity() must
  // have run earlier in the row.
  return r.get("/api/entities/$entity");
}
// Picks the connection out of the entity's list by its id. The result is null when no entry
// matches, which is what the delete row tests for.
Json connection_after(CrashRun& r) {
  return find_item(r.get("/api/entities/$entity/connections"), "id", r.var("connection"));
}
// Matches on the kind alone: any event of that kind on the entity is enough, whichever connection
// it belongs to.
bool has_event(CrashRun& r, const std::string& kind) {
  return lists(r.get("/api/entities/$entity/connection-events"), "kind", kind);
}

// A started creation interview ("session").
void interview(CrashRun& r) {
  // No answer is given yet, so rows that need one post it themselves. The name passed here is the
  // one the finished entity is expected to carry.
  Json started = r.ok("POST", "/api/entities/conversational/start", R"({"entityName":"Interview Crash Co"})");
  r.set("session", started.value("sessionId", ""));
}
// Looks the interview up in the list of sessions by the "session" variable, which therefore has to
// be set before the call. Null means that it is no longer listed.
Json interview_after(CrashRun& r) {
  return find_item(r.get("/api/entities/conversational/sessions")["sessions"], "sessionId", r.var("session"));
}

// A coding-agent program that starts and then works until it is stopped (a minute at most), recording
// its process so that the run can end it: the gateway gives each agent a process group of its own,
// which the kill of the gateway's group does not reach.
void hanging_agent(CrashRun& r) {
  // The run owns the fake program and this function holds a reference to it, so the fake is still
  // there when the agent is started later. The name "opencode" has to match the "kind" that the
  // agent-run rows post, or the gateway would look for another program.
  auto& fake = r.fake_cli({"opencode"});
  fake.set_scenario("opencode", {{"record", fake.record_path("opencode").string()},
                                 {"steps", Json::array({Json{{"sleep_ms", 60000}}})}});
}

// The entity "e-drafted", seeded with an enrichment of `status` holding a draft of its profile.
void seeded_entity(CrashRun& r, const std::string& status) {
  // Writes straight into the stored world, because the rows need an enrichment that is already in
  // a given state: "ready" with a draft to apply, or "failed" to be regenerated. It is called from
  // .prepare, where the other rows create their entity through the API in .setup.
  r.seed_world([&](ControlState& world) {
    world.entities.write([&](std::vector<Entity>& v) {
      Entity e;
      e.id = "e-drafted";
      e.name = "Drafted Co";
      e.status = "Active";
      e.owner = "default";
      EntityEnrichment enrichment;
      enrichment.status = status;
      // Matches the "draft_version":1 that the apply row sends; change the two together.
      enrichment.draft_version = 1;
      // The draft has to be given a value first, since the next line reaches into it with ->.
      enrichment.draft = EnrichmentDraft{};
      enrichment.draft->profile = "Profile from the draft";
      // The enrichment is copied into the entity, and the entity into the list, so every field has
      // to be filled in before these two lines.
      e.enrichment = enrichment;
      v.push_back(e);
    });
  });
  // Stores the fixed id under the name that r.entity() would provide, so that paths with $entity
  // and entity_after() work the same for a seeded entity.
  r.set("entity", "e-drafted");
}

}  // namespace entity_rows

// Appends the entity rows after those already in the list. send() builds a change from a method, a
// path and an optional body; a lambda is written out where a call needs more than that.
// "$answer.id" takes a field from the change's reply. Rows that call r.connection() go on to use
// both $entity and $connection, so they need no r.entity() of their own. Member order is fixed by
// CrashCase: prepare, setup, settle, change, check.
void entity_cases(std::vector<CrashCase>& rows) {
  using namespace entity_rows;

  rows.push_back(
      {.route = "POST /api/entities",
       .change = send("POST", "/api/entities",
                      R"({"name":"Crash Probe Co","description":"Made by the crash test"})"),
       .check = [](CrashRun& r) { EXPECT_EQ(r.get("/api/entities/$answer.id")["name"], "Crash Probe Co"); }});
  rows.push_back(
      {.route = "PATCH /api/entities/{id}",
       .setup = [](CrashRun& r) { r.entity(); },
       .change = send("PATCH", "/api/entities/$entity", R"({"profile":"Profile written by the crash test"})"),
       .check =
           [](CrashRun& r) { EXPECT_EQ(entity_after(r)["profile"], "Profile written by the crash test"); }});
  // Uses r.call for the check, because the expected result is a status, 404, and not a body to
  // read.
  rows.push_back(
      {.route = "DELETE /api/entities/{id}",
       .setup = [](CrashRun& r) { r.entity(); },
       .change = send("DELETE", "/api/entities/$entity"),
       .check = [](CrashRun& r) { EXPECT_EQ(r.call("GET", "/api/entities/$entity").status, 404); }});
  rows.push_back(
      {.route = "POST /api/entities/{id}/workspace",
       .setup = [](CrashRun& r) { r.entity(); },
       .change = send("POST", "/api/entities/$entity/workspace", R"({"choice":"vault_only"})"),
       .check =
           [](CrashRun& r) { EXPECT_EQ(r.get("/api/entities/$entity/workspace")["choice"], "vault_only"); }});
  rows.push_back({.route = "POST /api/entities/{id}/files",
                  .setup = [](CrashRun& r) { r.entity(); },
                  .change =
                      [](CrashRun& r) {
                        // Written as a lambda because the upload has to pass its own content type
                        // after the bearer argument, which is left empty here.
                        return r.call("POST", "/api/entities/$entity/files",
                                      multipart_file("crash-notes.txt", "kept"), "", kMultipartType);
                      },
                  .check =
                      [](CrashRun& r) {
                        // Looks for the id from the upload's reply in the entity's file list, so
                        // the row covers the listing and not the file's content.
                        EXPECT_TRUE(lists(r.get("/api/entities/$entity/files"), "id", r.answer()["id"]));
                      }});
  // No adapter sends to a CRM: the action is recorded (an action event and a connection event) and
  // answered "not_implemented".
  rows.push_back({.route = "POST /api/entities/{id}/actions/perform",
                  .setup =
                      [](CrashRun& r) {
                        r.connection(Json{{"secretRef", "crash-crm-key"}});
                      },
                  .change = send("POST", "/api/entities/$entity/actions/perform",
                                 R"({"action":"sync_contacts","channel":"hubspot"})"),
                  .check =
                      [](CrashRun& r) {
                        // The two records are read from different places: the connection event
                        // from the entity's own events, and the action from /api/actions narrowed
                        // to this entity. Either could be missing without the other, so both are
                        // checked.
                        EXPECT_TRUE(has_event(r, "action_attempted"));
                        EXPECT_TRUE(
                            lists(r.get("/api/actions?entity_id=$entity"), "entityId", r.var("entity")));
                      }});

  // ---- connections ----
  rows.push_back({.route = "POST /api/entities/{id}/connections",
                  .setup = [](CrashRun& r) { r.entity(); },
                  .change = send("POST", "/api/entities/$entity/connections",
                                 R"({"kind":"crm","provider":"hubspot","label":"Crash CRM"})"),
                  .check =
                      [](CrashRun& r) {
                        // The connection and the event about it are checked separately, as a
                        // restart that kept one and lost the other would leave a history that does
                        // not match the list.
                        EXPECT_TRUE(
                            lists(r.get("/api/entities/$entity/connections"), "id", r.answer()["id"]));
                        EXPECT_TRUE(has_event(r, "connection_created"));
                      }});
  rows.push_back(
      {.route = "PATCH /api/entities/{id}/connections/{connection_id}",
       .setup = [](CrashRun& r) { r.connection(); },
       .change = send("PATCH", "/api/entities/$entity/connections/$connection", R"({"label":"Renamed CRM"})"),
       .check = [](CrashRun& r) { EXPECT_EQ(connection_after(r)["label"], "Renamed CRM"); }});
  rows.push_back({.route = "DELETE /api/entities/{id}/connections/{connection_id}",
                  .setup = [](CrashRun& r) { r.connection(); },
                  .change = send("DELETE", "/api/entities/$entity/connections/$connection"),
                  .check =
                      [](CrashRun& r) {
                        // The connection has to be gone while the event about its removal stays:
                        // events are read from the entity, so they can still be found without the
                        // connection.
                        EXPECT_TRUE(connection_after(r).is_null());
                        EXPECT_TRUE(has_event(r, "connection_disconnected"));
                      }});
  // Nothing is connected at this point. The session is read back under the id from the reply and
  // must still be waiting, with the status "pending".
  rows.push_back(
      {.route = "POST /api/entities/{id}/connections/sessions",
       .setup = [](CrashRun& r) { r.entity(); },
       .change = send("POST", "/api/entities/$entity/connections/sessions", R"({"provider":"notion"})"),
       .check =
           [](CrashRun& r) {
             EXPECT_EQ(r.get("/api/entities/$entity/connections/sessions/$answer.id")["status"], "pending");
           }});
  rows.push_back(
      {.route = "POST /api/entities/{id}/connections/sessions/{session_id}",
       .setup =
           [](CrashRun& r) {
             r.entity();
             // The session is opened in setup so that the change is its completion alone. Its id
             // is kept as $session for both the change and the check.
             Json made =
                 r.ok("POST", "/api/entities/$entity/connections/sessions", R"({"provider":"notion"})");
             r.set("session", made.value("id", ""));
           },
       .change =
           send("POST", "/api/entities/$entity/connections/sessions/$session", R"({"status":"completed"})"),
       .check =
           [](CrashRun& r) {
             // The reply to the completion describes the connection that came out of it, so its
             // "id" is looked up among the connections. The session has its own record and is
             // checked on the next line.
             EXPECT_TRUE(lists(r.get("/api/entities/$entity/connections"), "id", r.answer()["id"]));
             EXPECT_EQ(r.get("/api/entities/$entity/connections/sessions/$session")["status"], "completed");
           }});
  rows.push_back({.route = "POST /api/entities/{id}/connections/{connection_id}/test",
                  .setup = [](CrashRun& r) { r.connection(); },
                  .change = send("POST", "/api/entities/$entity/connections/$connection/test"),
                  .check =
                      [](CrashRun& r) {
                        // One test call leaves three traces: a timestamp on the connection, an
                        // event on the entity, and an entry in the feed. The names differ by
                        // place: "connection_validated" among the connection events,
                        // "connection_verified" in the feed.
                        EXPECT_TRUE(connection_after(r).contains("lastCheckedAt"))
                            << connection_after(r).dump();
                        EXPECT_TRUE(has_event(r, "connection_validated"));
                        EXPECT_TRUE(fed(r, "connection_id=$connection", "connection_verified"));
                      }});
  // A domain without a token yet: the answer issues one, kept with the connection and shown in its config.
  rows.push_back(
      {.route = "POST /api/entities/{id}/connections/{connection_id}/verify",
       .setup =
           [](CrashRun& r) {
             r.connection(
                 Json{{"kind", "domain"}, {"provider", "dns"}, {"config", {{"domain", "crash.example"}}}});
           },
       .change = send("POST", "/api/entities/$entity/connections/$connection/verify", "{}"),
       .check =
           [](CrashRun& r) {
             Json c = connection_after(r);
             EXPECT_EQ(c["status"], "verification_required");
             // The two fallbacks differ on purpose of the comparison: if the token were missing on
             // both sides, "" would be compared with "?" and the check would fail, where equal
             // fallbacks would let it pass.
             EXPECT_EQ(c["config"].value("verification_token", ""),
                       r.answer()["config"].value("verification_token", "?"));
             // The issued token itself, the only one a later check compares against.
             EXPECT_EQ(c.value("verificationToken", ""), r.answer().value("verificationToken", "?"));
           }});
  rows.push_back({.route = "POST /api/entities/{id}/connections/{connection_id}/openclaw/orders",
                  .setup =
                      [](CrashRun& r) {
                        r.connection(Json{{"kind", "api_service"}, {"provider", "openclaw"}});
                      },
                  .change = send("POST", "/api/entities/$entity/connections/$connection/openclaw/orders",
                                 R"({"orderId":"crash-order-1","title":"Crash order"})"),
                  .check =
                      [](CrashRun& r) {
                        // The order becomes a task, whose id is found in the reply. The check
                        // follows that id to the task itself, which carries the order's title,
                        // then to the feed entry about it, and last to the event on the entity.
                        const std::string task = r.answer()["task"].value("id", "");
                        EXPECT_EQ(r.get("/api/tasks/" + task)["title"], "Crash order");
                        EXPECT_TRUE(fed(r, "task_id=" + task, "task_created"));
                        EXPECT_TRUE(has_event(r, "action_succeeded"));
                      }});

  // ---- enrichment ----
  rows.push_back({.route = "POST /api/entities/{id}/enrichment/apply",
                  .prepare = [](CrashRun& r) { seeded_entity(r, "ready"); },
                  .change = send("POST", "/api/entities/$entity/enrichment/apply", R"({"draft_version":1})"),
                  .check =
                      [](CrashRun& r) {
                        // Applying has two effects that must agree after the restart: the draft's
                        // text has become the entity's profile, and the enrichment is marked
                        // "applied".
                        Json e = entity_after(r);
                        EXPECT_EQ(e["profile"], "Profile from the draft");
                        EXPECT_EQ(e["enrichment"]["status"], "applied");
                      }});
  // No seeded draft is needed here; an entity made through the API is enough for the discard to be
  // recorded.
  rows.push_back(
      {.route = "POST /api/entities/{id}/enrichment/discard",
       .setup = [](CrashRun& r) { r.entity(); },
       .change = send("POST", "/api/entities/$entity/enrichment/discard"),
       .check = [](CrashRun& r) { EXPECT_EQ(entity_after(r)["enrichment"]["status"], "discarded"); }});
  // An entity whose last draft failed and that has no enrichment task open: a new draft is asked for.
  rows.push_back({.route = "POST /api/entities/{id}/enrichment/regenerate",
                  .prepare = [](CrashRun& r) { seeded_entity(r, "failed"); },
                  .change = send("POST", "/api/entities/$entity/enrichment/regenerate"),
                  .check =
                      [](CrashRun& r) {
                        // The stored status is compared with the one that was answered, so the row
                        // does not depend on its exact name. That alone would also hold if both
                        // were still "failed", which the second check rules out.
                        EXPECT_EQ(entity_after(r)["enrichment"]["status"],
                                  r.answer()["enrichment"]["status"]);
                        EXPECT_NE(entity_after(r)["enrichment"]["status"], "failed");
                      }});

  // ---- imports, the interview, ingestion ----
  rows.push_back(nothing_durable("POST /api/entity-import/analyze",
                                 "a dry-run analysis: its job lives in the process's job table by design and "
                                 "nothing changes until the draft is committed"));
  // The request carries the whole draft, so no analysis has to run first. The new entity is nested
  // under "entity" in the reply, and its id leads to the stored profile.
  rows.push_back(
      {.route = "POST /api/entity-import/commit",
       .change = send("POST", "/api/entity-import/commit",
                      R"({"draft":{"name":"Imported Crash Co","profile":"Imported by the crash test"}})"),
       .check = [](CrashRun& r) {
         const std::string id = r.answer()["entity"].value("id", "");
         EXPECT_EQ(r.get("/api/entities/" + id)["profile"], "Imported by the crash test");
       }});
  rows.push_back(
      {.route = "POST /api/entities/conversational/start",
       .change = send("POST", "/api/entities/conversational/start", R"({"entityName":"Interview Crash Co"})"),
       .check = [](CrashRun& r) {
         // This row has no setup that sets "session", so the check takes the id from the reply
         // before interview_after() looks for it.
         r.set("session", r.answer().value("sessionId", ""));
         EXPECT_EQ(interview_after(r)["entityName"], "Interview Crash Co");
       }});
  // One answer is posted to a fresh interview, and the count of filled fields must still be 1
  // after the restart.
  rows.push_back({.route = "POST /api/entities/conversational/answer",
                  .setup = interview,
                  .change = send("POST", "/api/entities/conversational/answer",
                                 R"({"sessionId":"$session","answer":"A shop that sells crash helmets"})"),
                  .check = [](CrashRun& r) { EXPECT_EQ(interview_after(r)["fieldsFilled"], 1); }});
  // The chosen colour shows on the entity the interview makes.
  rows.push_back({.route = "POST /api/entities/conversational/colour",
                  .setup = interview,
                  .change = send("POST", "/api/entities/conversational/colour",
                                 R"({"sessionId":"$session","colour":"#a78bfa"})"),
                  .check = [](CrashRun& r) {
                    // The check itself finishes the interview, after the restart, to see the
                    // colour on the resulting entity. No question has been answered in this row,
                    // hence forceComplete.
                    Json done = r.ok("POST", "/api/entities/conversational/complete",
                                     R"({"sessionId":"$session","forceComplete":true})");
                    EXPECT_EQ(done["entity"]["colour"], "#a78bfa");
                  }});
  // A cancelled interview must stay out of the session list; if the deletion were lost, the lookup
  // would find it again.
  rows.push_back({.route = "DELETE /api/entities/conversational/{session_id}",
                  .setup = interview,
                  .change = send("DELETE", "/api/entities/conversational/$session"),
                  .check = [](CrashRun& r) { EXPECT_TRUE(interview_after(r).is_null()); }});
  rows.push_back({.route = "POST /api/entities/conversational/complete",
                  .setup =
                      [](CrashRun& r) {
                        interview(r);
                        // One answer is given before completion, and forceComplete ends the
                        // interview without the remaining ones. The entity's name is expected from
                        // the start request, not from this answer.
                        r.ok("POST", "/api/entities/conversational/answer",
                             R"({"sessionId":"$session","answer":"A shop that sells crash helmets"})");
                      },
                  .change = send("POST", "/api/entities/conversational/complete",
                                 R"({"sessionId":"$session","forceComplete":true})"),
                  .check =
                      [](CrashRun& r) {
                        const std::string id = r.answer()["entity"].value("id", "");
                        EXPECT_EQ(r.get("/api/entities/" + id)["name"], "Interview Crash Co");
                        // A finished interview leaves the list of open ones, or shows as complete.
                        Json session = interview_after(r);
                        // The null test comes first, so the "complete" flag is read just when the
                        // interview is still listed.
                        EXPECT_TRUE(session.is_null() || session["complete"] == true) << session.dump();
                      }});
  // A web page on a loopback server, let through by the test switch of the source fetcher.
  rows.push_back(
      {.route = "POST /api/entity-source-ingest",
       .prepare =
           [](CrashRun& r) {
             // The handler ignores the request and serves the same page for any path, so "/shop"
             // has no meaning of its own. The page's address is known once the server exists,
             // which is why it is passed on through $page and not written into the request body.
             auto& page = r.web([](const qv::test::FakeRequest&) {
               return qv::test::FakeResponse{
                   200, "text/html",
                   "<html><title>Crash Garden Shop</title><body><p>We sell garden tools.</p></body></html>"};
             });
             r.env("QUORVESSAN_WORLD_TEST_SOURCE_LOOPBACK", "1");
             r.set("page", page.base_url() + "/shop");
           },
       .change = send("POST", "/api/entity-source-ingest", R"({"url":"$page","name":"Ingested Crash Co"})"),
       .check =
           [](CrashRun& r) {
             // The stored name is compared with the name in the reply and not with the one that
             // was sent, so the row tests that the answered entity was kept, whatever name the
             // ingestion settled on.
             const std::string id = r.answer()["entity"].value("id", "");
             EXPECT_EQ(r.get("/api/entities/" + id)["name"], r.answer()["entity"]["name"]);
           }});

  // ---- coding-agent runs ----
  rows.push_back({.route = "POST /api/entities/{id}/agent-runs",
                  .prepare = hanging_agent,
                  .setup = [](CrashRun& r) { r.entity(); },
                  .change = send("POST", "/api/entities/$entity/agent-runs",
                                 R"({"kind":"opencode","prompt":"Crash probe run"})"),
                  .check =
                      [](CrashRun& r) {
                        // A run the restart interrupted is kept, marked as such.
                        Json run = r.get("/api/entities/$entity/agent-runs/$answer.runId");
                        // The check compares the task id and leaves the status open, because the
                        // agent is still sleeping when the gateway goes down and the restart
                        // changes the run's status. The feed must also hold the creation of that
                        // same task.
                        EXPECT_EQ(run["taskId"], r.answer()["taskId"]) << run.dump();
                        EXPECT_TRUE(fed(r, "task_id=$answer.taskId", "task_created"));
                      }});
  rows.push_back({.route = "POST /api/entities/{id}/agent-runs/{run_id}/cancel",
                  .prepare = hanging_agent,
                  .setup =
                      [](CrashRun& r) {
                        r.entity();
                        // The run is started in setup, so that the change is the cancellation
                        // alone. With the hanging agent from prepare it does not finish by itself
                        // in the meantime, and its id is kept as $run.
                        Json run = r.ok("POST", "/api/entities/$entity/agent-runs",
                                        R"({"kind":"opencode","prompt":"Crash probe run"})");
                        r.set("run", run.value("runId", ""));
                      },
                  // The run must still be going when it is cancelled.
                  .settle = false,
                  .change = send("POST", "/api/entities/$entity/agent-runs/$run/cancel"),
                  .check =
                      [](CrashRun& r) {
                        // The exact status matters: a run that was merely cut off is marked as
                        // interrupted by the restart, so "cancelled" shows that the cancellation
                        // itself had been stored.
                        EXPECT_EQ(r.get("/api/entities/$entity/agent-runs/$run")["status"], "cancelled");
                      }});
  // Has a reason in place of a change and a check: the route's result is the reply, so there is
  // nothing to look for after a restart.
  rows.push_back(nothing_durable("POST /api/integrations/coding-agents/{kind}/test",
                                 "runs the agent program's own check and answers its output; keeps nothing"));
}

}  // namespace qv::gateway::crash
