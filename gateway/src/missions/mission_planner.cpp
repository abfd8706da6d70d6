/*
 * Builds the prompt for a mission's first tasks, reads the model's reply into PlannedTask values,
 * and produces a template plan from keyword scores when there is no usable reply. A reply passes
 * through parse_planned_tasks, which drops fence lines, cuts out the JSON array and hands each
 * element to read_planned_task; elements that fail are skipped, so the result is either a
 * non-empty plan or none. The template path runs from fallback_tasks through
 * mission_starter_workstreams, which filters and ranks a fixed table. Nothing here does I/O or
 * keeps changing state, so the functions can be called in any order.
 */
#include "gateway/src/missions/mission_planner.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "common/json/record.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

namespace qv::gateway {

namespace {

constexpr size_t kMaxPlannedTasks = 8;
constexpr uint32_t kMaxDueOffsetDays = 90;
constexpr size_t kContextChars = 600;

// Field positions, which are also the array form's order.
enum Slot { kTitle, kDescription, kDue, kExecutable, kApproval, kKind, kSlots };

// Accepted key spellings, one row per Slot and in the same order, so a change to the enum must be
// mirrored here and in kSlotNames. Rows are padded to five entries with empty views, which is why
// the lookup in read_planned_task also refuses an empty key: a JSON key "" would otherwise match
// the padding.
constexpr std::array<std::array<std::string_view, 5>, kSlots> kNames = {{
    {"title", "name"},
    {"description", "detail", "details", "summary"},
    {"due_offset_days", "due_in_days", "dueInDays", "dueOffsetDays", "offset_days"},
    {"executable", "isExecutable"},
    {"requires_approval", "requiresApproval", "needs_approval", "needsApproval"},
    {"task_kind"},
}};

constexpr std::array<std::string_view, kSlots> kSlotNames = {
    "title", "description", "due_offset_days", "executable", "requires_approval", "task_kind"};

// Stores one value in the field its slot stands for, without converting between types: the string
// "2" is no due offset and 1 is no boolean. Errors use the slot's main name from kSlotNames,
// whatever spelling the model used.
Status read_slot(PlannedTask& t, int slot, const Json& v) {
  const auto type_error = [&] { return fail(fmt::format("invalid type for `{}`", kSlotNames[slot])); };
  switch (slot) {
    case kTitle:
    case kDescription:
      if (!v.is_string()) return type_error();
      (slot == kTitle ? t.title : t.description) = v.get<std::string>();
      return {};
    case kDue:
      if (v.is_number_unsigned()) {
        const auto n = v.get<uint64_t>();
        // A number above 4294967295 is refused rather than wrapped to a small offset by the cast.
        // Smaller ones pass here, and parse_planned_tasks caps them later.
        if (n > std::numeric_limits<uint32_t>::max()) return type_error();
        t.due_offset_days = static_cast<uint32_t>(n);
        return {};
      }
      return type_error();
    case kExecutable:
    case kApproval:
      if (!v.is_boolean()) return type_error();
      (slot == kExecutable ? t.executable : t.requires_approval) = v.get<bool>();
      return {};
    // The one slot that takes null, which leaves the kind unset just as a missing key does.
    case kKind:
      if (v.is_null())
        t.task_kind.reset();
      else if (v.is_string())
        t.task_kind = v.get<std::string>();
      else
        return type_error();
      return {};
  }
  return type_error();
}

struct Row {
  StarterWorkstream workstream;
  // One of these words must occur in the mission text for the row to apply at all; they are
  // separate from the scoring keywords. "launch" admits the infrastructure row without adding to
  // its score, while "production" adds to the score but does not admit it.
  std::vector<std::string_view> include_when;  // empty: always present
};

// The table is built once, on first use. Its views point at string literals, so copies of a row
// stay valid wherever they go. Row order matters because it settles ties in the ranking, and five
// rows have no include_when, so a mission gets at least five candidates.
const std::vector<Row>& starter_rows() {
  static const std::vector<Row> rows = {
      {{"architecture decision map",
        "mission-architecture",
        "Create boundaries and sequencing before implementation tasks.",
        {"architecture", "design", "system", "plan"}},
       {}},
      {{"backend execution plan",
        "mission-backend-plan",
        "Define API, service and data flows for reliable delivery.",
        {"backend", "api", "service", "rust", "database"}},
       {}},
      {{"frontend execution plan",
        "mission-frontend-plan",
        "Define UI states and integration points to prevent rework.",
        {"frontend", "ui", "svelte", "mobile", "ux"}},
       {}},
      {{"data model baseline",
        "mission-data-model",
        "Lock key entities/contracts early to avoid downstream blockers.",
        {"schema", "data", "model", "contract", "state"}},
       {}},
      {{"mobile platform plan",
        "mission-mobile-plan",
        "Align mobile scope with backend/API contract before build.",
        {"mobile", "ios", "android", "touch", "responsive"}},
       {"mobile", "ios", "android"}},
      {{"auth and security baseline",
        "mission-auth-security",
        "Address identity, permissions and security constraints early.",
        {"auth", "security", "permission", "access", "policy"}},
       {"auth", "security"}},
      {{"infrastructure and deployment path",
        "mission-infra-deploy",
        "Ensure execution path to production is defined up front.",
        {"infra", "deploy", "release", "ops", "production"}},
       {"deploy", "infra", "launch"}},
      {{"milestone review gate",
        "mission-milestone-review",
        "Create explicit review checkpoints to maintain momentum and quality.",
        {"review", "milestone", "checkpoint"}},
       {}},
  };
  return rows;
}

// Counts the steps from space to non-space, so runs of spaces and spaces at either end add
// nothing: " a  b " gives 2.
size_t word_count(std::string_view text) {
  size_t words = 0;
  bool in_word = false;
  for (const auto& c : utf8_chars(text)) {
    const bool space = is_unicode_space(c.code);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

}  // namespace

Result<PlannedTask> read_planned_task(const Json& value) {
  PlannedTask t;
  if (value.is_object()) {
    // Tracks slots rather than keys, so {"title":"A","name":"B"} fails as a duplicate `title`
    // instead of letting one value silently win. Keys that match no slot are ignored, and absent
    // fields keep the PlannedTask defaults.
    std::array<bool, kSlots> seen{};
    for (const auto& [key, v] : value.items()) {
      for (int slot = 0; slot < kSlots; ++slot) {
        const auto& names = kNames[slot];
        if (std::find(names.begin(), names.end(), key) == names.end() || key.empty()) continue;
        if (seen[slot]) return fail(fmt::format("duplicate field `{}`", kSlotNames[slot]));
        seen[slot] = true;
        if (auto ok = read_slot(t, slot, v); !ok) return fail(ok.error());
      }
    }
    return t;
  }
  if (value.is_array()) {
    // A shorter array is fine: ["Write tests","",3] sets title, description and due offset and
    // leaves the rest at their defaults. An empty array reads as a task without a title, which
    // parse_planned_tasks then drops.
    if (value.size() > kSlots)
      return fail(fmt::format("invalid length {}, expected at most {} elements", value.size(),
                              static_cast<int>(kSlots)));
    for (size_t i = 0; i < value.size(); ++i)
      if (auto ok = read_slot(t, static_cast<int>(i), value[i]); !ok) return fail(ok.error());
    return t;
  }
  return fail("expected a task object or array");
}

std::string strip_markdown_fences(std::string_view text) {
  std::string out;
  bool first = true;
  size_t begin = 0;
  // The bound is inclusive so that text ending in a line feed gets one last round with an empty
  // line, where the check below ends the loop; "a\n" therefore gives "a". For empty text the same
  // round adds an empty line and stops.
  while (begin <= text.size()) {
    size_t nl = text.find('\n', begin);
    const bool last = nl == std::string_view::npos;
    std::string_view line = text.substr(begin, last ? std::string_view::npos : nl - begin);
    if (last && line.empty() && begin > 0) break;  // text ended with a line feed
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!trim_unicode(line).starts_with("```")) {
      // A flag is used rather than testing whether `out` is empty, because a kept first line may
      // itself be blank and still needs its line feed before the next one.
      if (!first) out += '\n';
      out += line;
      first = false;
    }
    if (last) break;
    begin = nl + 1;
  }
  return out;
}

std::optional<std::vector<PlannedTask>> parse_planned_tasks(std::string_view reply) {
  const std::string text = strip_markdown_fences(reply);
  // Taking the outermost brackets tolerates prose around the array. Brackets within that prose
  // widen the cut: "See [1]: [{...}]" no longer parses, and the caller gets none.
  const size_t open = text.find('[');
  const size_t close = text.rfind(']');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  auto array = json::from_json<Json>(std::string_view(text).substr(open, close - open + 1));
  if (!array || !array->is_array()) return std::nullopt;

  std::vector<PlannedTask> plan;
  for (const auto& element : *array) {
    auto task = read_planned_task(element);
    // One malformed element costs only itself, not the whole plan.
    if (!task) continue;
    task->title = std::string(trim_unicode(task->title));
    if (task->title.empty()) continue;
    task->description = std::string(trim_unicode(task->description));
    task->due_offset_days = std::min(task->due_offset_days, kMaxDueOffsetDays);
    plan.push_back(std::move(*task));
    // Counted after the push, so skipped elements do not use up a place among the eight.
    if (plan.size() == kMaxPlannedTasks) break;
  }
  if (plan.empty()) return std::nullopt;
  return plan;
}

std::string build_planner_prompt(std::string_view title, std::string_view goal, std::string_view entity_name,
                                 const std::optional<std::string>& context) {
  title = trim_unicode(title);
  goal = trim_unicode(goal);
  if (goal.empty()) goal = title;
  std::string out = fmt::format(
      "You are the mission planner for {}. Break the mission below into 3-8 concrete next tasks.\n\n",
      trim_unicode(entity_name));
  out += fmt::format("Mission: {}\n", title);
  out += fmt::format("Goal: {}\n", goal);
  if (context) {
    const std::string_view trimmed = trim_unicode(*context);
    if (!trimmed.empty()) {
      const auto chars = utf8_chars(trimmed);
      // Entry 600 is the 601st character, so its byte offset is where the first 600 characters
      // end. Cutting there cannot split a multi-byte character.
      const size_t bytes = chars.size() <= kContextChars ? trimmed.size() : chars[kContextChars].offset;
      out += fmt::format("Context: {}\n", trimmed.substr(0, bytes));
    }
  }
  out += "\nRules:\n";
  out +=
      "- Each task is one specific, checkable piece of work. Name the real artifact or step; never a generic "
      "label like \"planning\" or \"execution plan\".\n";
  out += "- Order them so earlier tasks unblock later ones.\n";
  out += "- due_offset_days: whole days from today, 1 to 30, staggered across the list.\n";
  out +=
      "- executable: true only for code or file work an unattended coding agent could finish on its own "
      "inside "
      "the project repo. Everything else is false.\n";
  out +=
      "- requires_approval: true for anything outward-facing \u2014 sending, publishing, paying, posting, or "
      "contacting a person. Otherwise false.\n";
  out += "\nReply with ONLY the JSON array. No prose, no markdown fences.\n";
  out +=
      "[{\"title\":\"...\",\"description\":\"...\",\"due_offset_days\":2,\"executable\":false,"
      "\"requires_approval\":false}]\n";
  return out;
}

std::optional<std::string> entity_narrative_snippet(const Entity& entity) {
  std::vector<std::string> parts;
  const auto add = [&](std::string_view label, const std::optional<std::string>& value) {
    if (!value) return;
    if (auto trimmed = trim_unicode(*value); !trimmed.empty())
      parts.push_back(fmt::format("{}: {}", label, trimmed));
  };
  add("Profile", entity.profile);
  add("Goals", entity.goals);
  add("Active context", entity.active_context);
  if (parts.empty()) return std::nullopt;
  std::string out = parts.front();
  for (size_t i = 1; i < parts.size(); ++i) out += " | " + parts[i];
  return out;
}

std::vector<StarterWorkstream> mission_starter_workstreams(std::string_view title, std::string_view goal) {
  // Title and goal are searched as one text, and the space keeps the last word of one from running
  // into the first of the other. Lowercasing is ASCII only, which suffices because the table's
  // words are ASCII.
  const std::string text = ascii_lower(title) + " " + ascii_lower(goal);
  // Matches substrings, not whole words: "deploy" is found in "deployment", and "ui" also in
  // "build".
  const auto contains = [&](std::string_view word) { return text.find(word) != std::string::npos; };
  const bool short_mission = word_count(text) <= 8;

  std::vector<std::pair<int, StarterWorkstream>> scored;
  for (const auto& row : starter_rows()) {
    if (!row.include_when.empty() && std::none_of(row.include_when.begin(), row.include_when.end(), contains))
      continue;
    // Each keyword found adds 3 to a base of 1. For title "Backend API" and an empty goal, the
    // backend row gets 1 + 3 + 3 = 7, the frontend, data model and review rows 1 each, and
    // architecture 1 - 1 = 0 because the text has at most eight words. Architecture thus comes
    // last.
    int score = 1;
    for (auto keyword : row.workstream.keywords)
      if (contains(keyword)) score += 3;
    if (row.workstream.slug == "mission-architecture" && short_mission) score -= 1;
    scored.emplace_back(score, row.workstream);
  }
  // The sort must be stable, since many rows tie at 1 and the table order decides between them.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<StarterWorkstream> out;
  out.reserve(scored.size());
  for (auto& [score, row] : scored) out.push_back(std::move(row));
  return out;
}

std::vector<PlannedTask> fallback_tasks(std::string_view title, std::string_view goal) {
  static constexpr std::array<uint32_t, 5> kDueDays = {2, 4, 7, 10, 14};
  const auto rows = mission_starter_workstreams(title, goal);
  // Title and goal have separate limits: seven words in the title, or eleven in the goal, give
  // five tasks.
  const size_t wanted = word_count(title) > 6 || word_count(goal) >= 11 ? 5 : 3;
  std::vector<PlannedTask> plan;
  for (size_t i = 0; i < std::min(wanted, rows.size()); ++i) {
    PlannedTask t;
    // With title "Backend API" and an empty goal, the first task is "Backend API - backend
    // execution plan", due in 2 days, followed by the frontend row at 4 and the data model row at
    // 7. The executable and approval flags stay false for template tasks.
    t.title = fmt::format("{} - {}", title, rows[i].title);
    t.description = std::string(rows[i].description);
    t.task_kind = std::string(rows[i].slug);
    t.due_offset_days = i < kDueDays.size() ? kDueDays[i] : 14;
    plan.push_back(std::move(t));
  }
  return plan;
}

}  // namespace qv::gateway
