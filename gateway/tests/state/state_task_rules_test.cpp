/*
 * Pins how loosely typed words from users and filters become the fixed kinds, statuses, priorities
 * and intents, and how a task gets its entity and a command its title. The functions differ in
 * what they forgive: some trim and fold case, some only fold case, some match exactly. The tables
 * hold inputs on both sides of each of those lines.
 */
#include "gateway/src/state/task_rules.hpp"

#include <gtest/gtest.h>

#include "gateway/src/api/tasks/commands_api.hpp"

namespace qv::gateway {
namespace {

using Opt = std::optional<std::string>;

// Trimming includes the ideographic space U+3000, and blank text gives no kind. Only ASCII letters
// are lowered, so "Ünï" keeps its capital, and "follow up" with a space is not merged into
// reminder.
TEST(TaskRules, KindsAreFoldedAndRemindersMerged) {
  const std::vector<std::pair<Opt, Opt>> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\u3000 ", std::nullopt},
      {"  Follow-Up ", "reminder"},
      {"FOLLOWUP", "reminder"},
      {"reminder", "reminder"},
      {"Mission-Next-Step", "mission-next-step"},
      {"Note", "note"},
      {"Ünï", "Ünï"},
      {"follow up", "follow up"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canonicalize_task_kind(in), out) << in.value_or("<none>");
}

// Unlike the JSON reader, this one never refuses: case and underscores are forgiven, and an
// unknown word falls back to Backlog. It does not trim, so " queued" ends there too.
TEST(TaskRules, StatusWordsOfFilters) {
  const std::vector<std::pair<std::string, TaskStatus>> cases = {
      {"queued", TaskStatus::Queued},          {"IN-QUEUE", TaskStatus::Queued},
      {"In_Progress", TaskStatus::InProgress}, {"ERROR", TaskStatus::Failed},
      {"failed", TaskStatus::Failed},          {"completed", TaskStatus::Completed},
      {"Canceled", TaskStatus::Cancelled},     {" queued", TaskStatus::Backlog},
      {"whatever", TaskStatus::Backlog},       {"", TaskStatus::Backlog},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(task_status_from_str(in), out) << in;
}

TEST(TaskRules, Priorities) {
  for (std::string ok : {"low", "Medium", "HIGH", "critical"}) EXPECT_TRUE(is_valid_priority(ok)) << ok;
  for (std::string bad : {"", " low", "urgent", "high "}) EXPECT_FALSE(is_valid_priority(bad)) << bad;
}

TEST(TaskRules, MissionDecidesTheEntity) {
  Mission m;
  m.id = "m1";
  m.entity_id = "e1";
  const std::vector<Mission> missions = {m};
  // With no entity given, the task takes its mission's. A different entity or an unknown mission
  // id, compared with case, is answered with 400.
  auto placed = resolve_task_entity_and_validate_mission(missions, std::nullopt, "m1");
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->entity_id, "e1");
  EXPECT_EQ(placed->mission_id, "m1");
  EXPECT_EQ(resolve_task_entity_and_validate_mission(missions, "e2", "m1").error(), 400);
  EXPECT_EQ(resolve_task_entity_and_validate_mission(missions, std::nullopt, "M1").error(), 400);
  // Without a mission the entity passes through unchecked.
  auto free = resolve_task_entity_and_validate_mission({}, "anything", std::nullopt);
  ASSERT_TRUE(free);
  EXPECT_EQ(free->entity_id, "anything");
  EXPECT_FALSE(free->mission_id);
}

TEST(TaskRules, CreatedDetails) {
  EXPECT_EQ(task_created_detail("note"), "Note captured");
  EXPECT_EQ(task_created_detail("reminder"), "Reminder scheduled from capture");
  EXPECT_EQ(task_created_detail("entity-enrichment"), "Entity enrichment queued");
  // The match is exact, so the kind has to be canonical before it gets here.
  EXPECT_EQ(task_created_detail("Note"), std::nullopt);
  EXPECT_EQ(task_created_detail(std::nullopt), std::nullopt);
}

TEST(CommandRules, IntentsAndTitles) {
  EXPECT_EQ(api::normalize_capture_intent(" Follow-Up "), "reminder");
  EXPECT_EQ(api::normalize_capture_intent("TASK"), "task");
  EXPECT_EQ(api::normalize_capture_intent(""), std::nullopt);
  EXPECT_EQ(api::normalize_capture_intent("idea"), std::nullopt);

  EXPECT_EQ(api::command_title("Task", "  Call Ann\r\nsecond line"), "Task: Call Ann");
  // A blank text still leaves the label with its colon and space.
  EXPECT_EQ(api::command_title("Capture", " \n "), "Capture: ");
  const std::string exact = api::command_title("Capture", std::string(200, 'a'));
  // A title over the limit is cut to 137 bytes and gets three dots: 9 for the label, 128 letters
  // and 3 dots make 140.
  EXPECT_EQ(exact.size(), 140u);
  EXPECT_TRUE(exact.ends_with("a..."));
  // "Capture: " is 9 bytes: after 127 ASCII letters a two-byte letter would straddle byte 137, so the
  // cut moves back before it; after 126 it still fits.
  const std::string accents = "\u00e9\u00e9\u00e9\u00e9\u00e9";
  EXPECT_EQ(api::command_title("Capture", std::string(127, 'a') + accents),
            "Capture: " + std::string(127, 'a') + "...");
  EXPECT_EQ(api::command_title("Capture", std::string(126, 'a') + accents),
            "Capture: " + std::string(126, 'a') + "\u00e9...");
  // 6 + 131 = 137 bytes, short enough to stay whole, without dots.
  EXPECT_EQ(api::command_title("Note", std::string(131, 'b')), "Note: " + std::string(131, 'b'));
}

}  // namespace
}  // namespace qv::gateway
