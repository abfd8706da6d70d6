/*
 * Turns onboarding answers into a working style and into first text for the user's personal space.
 * Free text is reduced to lower-case words with single spaces between them, two keyword lists are
 * counted against it, and the larger count wins. Classification goes from the explicit choice to
 * the focus text to the remaining answers, and a tie at one stage hands over to the next. No state
 * is kept here; seeding edits the caller's entities in place.
 */
#include "gateway/src/identity/user_profile.hpp"

#include <array>

#include "gateway/src/identity/identity_support.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/world/personal_space.hpp"

namespace qv::gateway::identity {
namespace {

// Entries in both lists must look the way word_text leaves text: lower case, single spaces, no
// punctuation. "step-by-step" could not match, because the hyphens are gone from the text by then.
constexpr std::array<std::string_view, 25> kLinearKeywords{
    "one thing",    "one at a time",   "one project", "one entity", "one business",
    "step by step", "start to finish", "deep",        "deeply",     "depth",
    "focus",        "focused",         "focusing",    "finish",     "finished",
    "finishing",    "complete",        "completion",  "done",       "single",
    "linear",       "sequential",      "narrow",      "simple",     "just one"};

constexpr std::array<std::string_view, 22> kHolisticKeywords{
    "many",        "multiple",  "several",         "at once",       "in parallel", "parallel",
    "juggle",      "juggling",  "everything",      "lots",          "loads",       "broad",
    "big picture", "overview",  "simultaneously",  "holistic",      "moving",      "in motion",
    "wide",        "all of it", "spinning plates", "context switch"};

// " word word … " : the words in lower case, each followed by one space, after one leading space.
std::string word_text(std::string_view text) {
  // The leading space lets a keyword match at the very start and makes back() valid on the first
  // pass. "One-thing, done!" becomes " one thing done ".
  std::string out = " ";
  for (char32_t c : decode_utf8(text)) {
    if (is_alnum(c)) {
      std::string one;
      append_utf8(one, c);
      out += unicode_lower(one);
    } else if (out.back() != ' ') {
      out += ' ';
    }
  }
  if (out.back() != ' ') out += ' ';
  return out;
}

template <size_t N>
int count_keywords(const std::string& words, const std::array<std::string_view, N>& keywords) {
  int n = 0;
  for (auto k : keywords) {
    // The surrounding spaces keep "done" from matching inside "abandoned". Overlapping entries
    // each score, so "in parallel" adds two to the holistic count: once for itself and once for
    // "parallel".
    std::string needle = " ";
    needle.append(k);
    needle += ' ';
    if (words.find(needle) != std::string::npos) ++n;
  }
  return n;
}

bool blank(const std::optional<std::string>& s) {
  return !s || trim(*s).empty();
}

// The text trimmed; none when it is blank.
std::optional<std::string> trimmed_text(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto text = trim(*s);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::optional<WorkingStyle> parse_working_style(std::string_view text) {
  std::string t = unicode_lower(trim(text));
  if (t.empty() || t == "unset") return WorkingStyle::Unset;
  if (t == "holistic") return WorkingStyle::Holistic;
  if (t == "linear") return WorkingStyle::Linear;
  return std::nullopt;
}

std::optional<WorkingStyle> score_text(std::string_view text) {
  std::string words = word_text(text);
  if (words == " ") return std::nullopt;
  int linear = count_keywords(words, kLinearKeywords);
  int holistic = count_keywords(words, kHolisticKeywords);
  if (linear > holistic) return WorkingStyle::Linear;
  if (holistic > linear) return WorkingStyle::Holistic;
  return std::nullopt;
}

WorkingStyle classify_working_style(const OnboardingAnswers& answers) {
  if (answers.focus_choice) {
    auto picked = parse_working_style(*answers.focus_choice);
    // An explicit "unset" and an unrecognised choice are treated alike: both fall through to the
    // free text.
    if (picked && *picked != WorkingStyle::Unset) return *picked;
  }
  if (answers.focus) {
    if (auto s = score_text(*answers.focus)) return *s;
  }
  // The space keeps the last word of identity and the first of intent apart. With both absent the
  // text is one space, which scores none and ends in Unset.
  std::string joined = answers.identity.value_or("") + " " + answers.intent.value_or("");
  if (auto s = score_text(joined)) return *s;
  return WorkingStyle::Unset;
}

std::optional<std::string> tidy_answer(std::string_view text, size_t max_chars) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  // The limit applies after trimming: "  one two " with a limit of 4 gives "one ", with its
  // trailing space.
  return std::string(char_prefix(t, max_chars));
}

bool seed_personal_space_narrative(std::vector<Entity>& entities, std::string_view workspace_id,
                                   std::string_view user_id, const OnboardingAnswers& answers) {
  std::optional<std::string> identity = trimmed_text(answers.identity);
  std::optional<std::string> intent = trimmed_text(answers.intent);
  if (!identity && !intent) return false;
  for (auto& e : entities) {
    if (!is_personal_space_of(e, user_id, workspace_id)) continue;
    bool changed = false;
    if (identity && blank(e.profile)) {
      e.profile = *identity;
      changed = true;
    }
    if (intent && blank(e.goals)) {
      e.goals = *intent;
      changed = true;
    }
    // The first match ends the search, so at most one entity changes. False here means that no
    // field needed filling.
    return changed;
  }
  return false;
}

}  // namespace qv::gateway::identity

template <>
struct qv::json::RecordFields<qv::gateway::identity::OnboardingAnswers> {
  using T = qv::gateway::identity::OnboardingAnswers;
  static constexpr std::string_view name = "OnboardingAnswers";
  // The strings are the JSON names; changing one changes the format, while a C++ member can be
  // renamed freely.
  static constexpr auto fields = std::make_tuple(
      optional("identity", &T::identity), optional("intent", &T::intent), optional("focus", &T::focus),
      optional("focusChoice", &T::focus_choice), optional("autonomy", &T::autonomy));
};

QV_JSON_RECORD_CODEC(qv::gateway::identity::OnboardingAnswers)

template <>
struct qv::json::RecordFields<qv::gateway::identity::UserProfile> {
  using T = qv::gateway::identity::UserProfile;
  static constexpr std::string_view name = "UserProfile";
  static constexpr auto fields =
      std::make_tuple(optional("displayName", &T::display_name), optional("role", &T::role),
                      optional("primaryIntent", &T::primary_intent),
                      defaulted("workingStyle", &T::working_style), optional("onboardedAt", &T::onboarded_at),
                      defaulted("showAllNav", &T::show_all_nav), defaulted("answers", &T::answers));
};

QV_JSON_RECORD_CODEC(qv::gateway::identity::UserProfile)
