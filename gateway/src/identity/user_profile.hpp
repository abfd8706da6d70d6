#pragma once
// How a user wants to work: the profile kept on the account row, the onboarding answers it came
// from, and the working style classified from them by keyword scoring.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"

namespace qv::gateway {
struct Entity;
}  // namespace qv::gateway

namespace qv::gateway::identity {

// holistic: many things in motion at once; linear: one thing at a time, to the end.
enum class WorkingStyle { Unset, Holistic, Linear };

// Trimmed and lower-cased: "" or "unset" -> Unset, "holistic", "linear"; anything else none.
std::optional<WorkingStyle> parse_working_style(std::string_view text);

struct OnboardingAnswers {
  std::optional<std::string> identity;
  std::optional<std::string> intent;
  std::optional<std::string> focus;
  std::optional<std::string> focus_choice;
  std::optional<std::string> autonomy;
  bool operator==(const OnboardingAnswers&) const = default;
};

struct UserProfile {
  std::optional<std::string> display_name;
  std::optional<std::string> role;
  std::optional<std::string> primary_intent;
  WorkingStyle working_style = WorkingStyle::Unset;
  std::optional<std::string> onboarded_at;
  bool show_all_nav = false;
  OnboardingAnswers answers;
  bool operator==(const UserProfile&) const = default;
};

// The style the words of `text` lean to (keyword counts, each keyword once), or none when they do
// not lean either way or hold no word.
std::optional<WorkingStyle> score_text(std::string_view text);

// The picked style when it is holistic or linear, else what `focus` leans to, else what identity and
// intent together lean to, else Unset.
WorkingStyle classify_working_style(const OnboardingAnswers& answers);

// Trimmed; none when empty; else its first `max_chars` characters (not trimmed again).
std::optional<std::string> tidy_answer(std::string_view text, size_t max_chars);

// Copies the trimmed identity and intent answers into the user's personal space among `entities`
// (the personal entity of that user owned by that workspace) where its `profile` / `goals` are
// absent or blank; text already there is never replaced. The caller holds the entity collection's
// write lock and, when this answers true, writes the collection through to its table afterwards.
bool seed_personal_space_narrative(std::vector<Entity>& entities, std::string_view workspace_id,
                                   std::string_view user_id, const OnboardingAnswers& answers);

}  // namespace qv::gateway::identity

template <>
struct qv::json::EnumWire<qv::gateway::identity::WorkingStyle> {
  static constexpr std::string_view type_name = "WorkingStyle";
  static constexpr std::array<std::string_view, 3> wire{"unset", "holistic", "linear"};
  static constexpr std::array<std::string_view, 3> names{"Unset", "Holistic", "Linear"};
};

QV_JSON_CODEC(qv::gateway::identity::OnboardingAnswers);
QV_JSON_CODEC(qv::gateway::identity::UserProfile);
