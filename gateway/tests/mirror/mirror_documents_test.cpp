#include <gtest/gtest.h>

#include "gateway/src/mirror/documents.hpp"
#include "gateway/src/mirror/entity_folder.hpp"
#include "gateway/tests/mirror/mirror_test_support.hpp"

namespace qv::gateway::mirror {
namespace {

using mirror_test::expect_golden;
using mirror_test::fixed_time;

Entity acme() {
  Entity e;
  e.id = "E-42";
  e.name = " Acme Corp. ";
  e.status = "active";
  e.description = "  Makes \"anvils\".  ";
  e.type = "business";
  e.goals = "Sell anvils";
  e.active_context = "Line one\nline two";
  e.setup.what_it_is = "An anvil maker";
  e.setup.repo_path = "/src/acme";
  e.local_path = "/somewhere/else";
  return e;
}

TEST(MirrorDocuments, TaskNote) {
  Task t;
  t.id = "t-1";
  t.title = "  Call the bank!  ";
  t.status = TaskStatus::InProgress;
  t.created_at = "2026-12-15T12:00:00+00:00";
  expect_golden("task_bare.md", task_markdown(t, nullptr, "default"));
  t.task_kind = "reminder";
  t.mission_id = "m-1";
  t.assigned_director_id = "operations";
  t.assigned_agent_id = "agent\"7";
  t.result = "  Done: see notes.\n---\nmore  ";
  auto e = acme();
  expect_golden("task_full.md", task_markdown(t, &e, "acme"));
}

TEST(MirrorDocuments, RawCaptureNote) {
  RawCapture c;
  c.id = "c-1";
  c.workspace_id = "default";
  c.entity_id = "E-99";
  c.source = "chat";
  c.raw_text = "  remember the milk  ";
  c.summary = "   ";
  c.created_at = "2026-12-15T12:00:00+00:00";
  c.updated_at = c.created_at;
  expect_golden("raw_capture_unknown_entity.md", raw_capture_markdown(c, nullptr));
  c.entity_id = "E-42";
  c.summary = " Milk ";
  c.provider = "telegram";
  c.status = RawCaptureStatus::PromotedToTask;
  c.promoted_task_id = "t-9";
  auto e = acme();
  expect_golden("raw_capture_promoted.md", raw_capture_markdown(c, &e));
}

TEST(MirrorDocuments, ActionEventNote) {
  ActionEvent a;
  a.id = "a-1";
  a.timestamp = "2026-12-15T12:00:00+00:00";
  a.scopeType = ScopeType::Entity;
  a.scopeId = "E-42";
  a.capability = CapabilityId::ShellExecPrivileged;
  a.executionLevel = ExecutionLevel::SensitiveExec;
  a.outcome = ActionOutcome::ApprovalRequired;
  a.reason = "  needs a human  ";
  expect_golden("action_event.md", action_event_markdown(a, nullptr, "default"));
}

TEST(MirrorDocuments, OperatorFeedEventNote) {
  OperatorFeedEvent f;
  f.id = "f-1";
  f.timestamp = "2026-12-15T12:00:00+00:00";
  f.kind = OperatorFeedKind::MissionUserInputNeeded;
  f.title = " Mission needs you ";
  f.missionId = "m-1";
  f.entityId = "E-42";
  f.connectionId = "not shown";
  f.detail = " Pick one \n";
  auto e = acme();
  expect_golden("operator_feed_event.md", operator_feed_event_markdown(f, &e, "acme"));
}

TEST(MirrorDocuments, ExternalAgentRunNote) {
  RunNote r{
      "default", "run-1", "claude",     "  Fix the build  ", " ok ", "running", "2026-12-15T12:00:00+00:00",
      "",        acme(),  std::nullopt, std::nullopt};
  expect_golden("external_agent_run.md", external_agent_run_markdown(r));
}

TEST(MirrorDocuments, ChatAndNarrativeLogs) {
  ManualClock clock(fixed_time());
  auto e = acme();
  expect_golden("chat_session.md", chat_header("default", "sess-1", nullptr, fixed_time()) +
                                       chat_entry("user", "  hi  ", fixed_time()) +
                                       chat_entry("assistant", "hello", fixed_time()));
  EXPECT_EQ(chat_entry("user", "x", fixed_time()).rfind("## user \u00b7 2026-12-15T12:00:00+00:00\n", 0), 0u);
  expect_golden("narrative_log.md", narrative_log_header(e, "default", clock) +
                                        narrative_log_entry(" A reviewed update ", "c-1", fixed_time()));
}

TEST(MirrorDocuments, MemoryNotes) {
  ManualClock clock(fixed_time());
  RawCapture c;
  c.id = "c-1";
  c.workspace_id = "default";
  c.source = "chat";
  c.created_at = "2026-12-15T12:00:00+00:00";
  auto e = acme();
  expect_golden("memory_note_canonical.md", memory_note_markdown(&e, "default", "canonical", " Anvils ",
                                                                 " Anvils are heavy. ", c, clock));
  const auto lesson = memory_note_markdown(nullptr, "default", "Canonical", "T", "B", c, clock);
  expect_golden("memory_note_lesson.md", lesson);
}

TEST(MirrorDocuments, ConsolidationNote) {
  ConsolidationNote n{"default", "hb-1", "operations", "2026-12-15T12:00:00+00:00", "  All quiet.  ", acme()};
  expect_golden("consolidation.md", consolidation_markdown(n));
}

TEST(MirrorDocuments, EntityReadmeAndBrief) {
  ManualClock clock(fixed_time());
  auto e = acme();
  expect_golden("entity_readme.md", entity_index_markdown(e, ""));
  expect_golden("entity_brief.md", entity_operating_brief_markdown(e, "", clock));
  e.setup.primary_goal = "  ";
  e.active_context = "";
  e.operating_rules.reset();
  const auto brief = entity_operating_brief_markdown(e, "acme", clock);
  EXPECT_NE(brief.find("- Primary goal: \n"), std::string::npos);
  EXPECT_NE(
      brief.find("## Current Context\n\n\n\n## Operating Rules\n\nNo entity-specific operating rules have "
                 "been captured yet.\n"),
      std::string::npos);
}

}  // namespace
}  // namespace qv::gateway::mirror
