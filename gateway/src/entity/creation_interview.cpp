/*
 * Carries an entity creation interview from question to stored answer, and scores the entity that
 * results. A session is a JSON file named after its id; its current step indexes a fixed table of
 * questions, and answers land in a NarrativeDraft under that table's keys. Progress is computed
 * from the answered keys and not from the step. Loading treats a file that cannot be read or
 * parsed as absent, whereas saving reports its failure. Further helpers settle the entity's folder
 * and its readiness.
 */
#include "gateway/src/entity/creation_interview.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/policy/host_gate.hpp"
#include "gateway/src/state/entity_readiness.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::NarrativeDraft> {
  using T = qv::gateway::NarrativeDraft;
  static constexpr std::string_view name = "NarrativeDraft";
  // The JSON keys are camelCase while the interview's own keys are snake_case: `activeContext`
  // here is `active_context` in the step table and in store_answer_for_field. A rename on one side
  // does not carry over to the other.
  static constexpr auto fields = std::make_tuple(
      nullable("profile", &T::profile), nullable("goals", &T::goals),
      nullable("activeContext", &T::active_context), nullable("operatingRules", &T::operating_rules),
      nullable("notes", &T::notes), nullable("contentPipeline", &T::content_pipeline),
      nullable("localPath", &T::local_path));
};

template <>
struct qv::json::RecordFields<qv::gateway::EntityCreationSession> {
  using T = qv::gateway::EntityCreationSession;
  static constexpr std::string_view name = "EntityCreationSession";
  // A session file that lacks a required key does not parse, and loading then treats it as absent.
  // Adding or renaming a required key therefore drops the interviews already on disk.
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("entityName", &T::entity_name),
      required("workspaceId", &T::workspace_id), required("collected", &T::collected),
      required("answeredFields", &T::answered_fields), required("currentStep", &T::current_step),
      required("complete", &T::complete), required("createdAt", &T::created_at),
      required("updatedAt", &T::updated_at), nullable("proposedColour", &T::proposed_colour));
};

template <>
struct qv::json::RecordFields<qv::gateway::CreationProgress> {
  using T = qv::gateway::CreationProgress;
  static constexpr std::string_view name = "CreationProgress";
  static constexpr auto fields = std::make_tuple(
      required("answered", &T::answered), required("total", &T::total), required("percent", &T::percent));
};

QV_JSON_RECORD_CODEC(qv::gateway::NarrativeDraft)
QV_JSON_RECORD_CODEC(qv::gateway::EntityCreationSession)
QV_JSON_RECORD_CODEC(qv::gateway::CreationProgress)

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;

struct Step {
  std::string_view key;
  std::string_view question;
  std::string_view help;
};

// Row order is the order of the interview, and a saved session keeps only the row's number, so
// reordering moves a half-finished interview to another question. kInterviewSteps must match the
// number of rows, and each key needs its line in store_answer_for_field.
constexpr Step kSteps[] = {
    {"profile", "What is {entity_name}? What does it do?",
     "Describe what this entity is, what it does, and who it's for."},
    {"goals", "What are the main goals for {entity_name}?",
     "What should this entity achieve? Short and long-term goals."},
    {"active_context", "What's the current situation or stage for {entity_name}?",
     "Current stage, challenges, opportunities. Where are you now?"},
    {"operating_rules", "Are there any rules, constraints, or principles for working with {entity_name}?",
     "Guidelines, constraints, principles. How should work be done?"},
    {"notes", "Anything else I should know about {entity_name}?",
     "Anything else relevant. Can skip if nothing to add."},
    {"content_pipeline", "How does {entity_name} communicate outwardly? Any content strategy?",
     "How does it communicate? Newsletter, blog, social media? Or 'none yet'."},
    {"local_path", "Where should {entity_name}'s files live on this machine? (e.g. ~/projects/{entity_name})",
     "Local path for files. E.g. ~/projects/myentity or ~/content/myentity."},
};

// `what` must not be empty: an empty match would not advance and the loop would not end.
std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  size_t at = 0;
  // The search resumes after the match in the source text, so inserted text is not scanned again
  // and an entity called "{entity_name}" does no harm. The last question holds the placeholder
  // twice.
  for (size_t found; (found = text.find(what, at)) != std::string_view::npos; at = found + what.size()) {
    out.append(text.substr(at, found - at));
    out.append(with);
  }
  out.append(text.substr(at));
  return out;
}

// The id goes into the file name as it is, so callers with an id from outside test it with
// is_plain_session_id first.
fs::path session_file(std::string_view id) {
  return sessions_dir() / (std::string(id) + ".json");
}

// Without a home folder, both the session files and a "~/" answer end up under /tmp.
std::string home_or_tmp() {
  return config::home_folder().value_or("/tmp");
}

bool filled(const std::optional<std::string>& text) {
  return text && !trim_unicode(*text).empty();
}

}  // namespace

fs::path creation_data_dir() {
  return fs::path(home_or_tmp()) / ".quorvessan-world";
}

fs::path sessions_dir() {
  return creation_data_dir() / "creation_sessions";
}

bool is_plain_session_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The length 3 is given because the literal contains a NUL, at which a plain string view would
  // stop, leaving the NUL out of the search.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The folder's mode is set again after the folder is made, so one that already existed with wider
// access is narrowed too.
Status save_session(const EntityCreationSession& session) {
  if (!is_plain_session_id(session.id)) return fail("Failed to write session: not a plain session id");
  const fs::path dir = sessions_dir();
  // Interview answers are the person's own words: the gateway's user alone reads them. The folder is
  // synced into its parent as it is made, or a power cut could take every session with it.
  if (auto made = make_folders(dir, 0700); !made) {
    return fail("Failed to create sessions dir: {}", std::strerror(made.error().code));
  }
  ::chmod(dir.c_str(), 0700);
  // The file is replaced in one step, so a load at the same moment finds the previous session or
  // the new one, not half of one.
  auto written = write_file_atomic(session_file(session.id), json::to_json_pretty(session));
  if (!written) return fail("Failed to write session: {}", written.error().error().joined());
  return {};
}

std::optional<EntityCreationSession> load_session(std::string_view id) {
  if (!is_plain_session_id(id)) return std::nullopt;
  auto bytes = read_file(session_file(id));
  if (!bytes) return std::nullopt;
  auto session = json::from_json<EntityCreationSession>(*bytes);
  if (!session) return std::nullopt;
  return std::move(*session);
}

std::vector<EntityCreationSession> load_all_sessions() {
  std::vector<EntityCreationSession> out;
  std::error_code ec;
  // A folder that does not exist yet gives an empty list. Sessions come in directory order, which
  // is unspecified, so a caller that needs an order has to sort.
  fs::directory_iterator it(sessions_dir(), ec);
  if (ec) return out;
  for (const fs::directory_entry& entry : it) {
    if (entry.path().extension() != ".json") continue;
    // A separate error code, so that trouble with one entry skips just that entry.
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec)) continue;
    auto bytes = read_file(entry.path());
    if (!bytes) continue;
    auto session = json::from_json<EntityCreationSession>(*bytes);
    // A damaged file is passed over so that the other sessions still load.
    if (session) out.push_back(std::move(*session));
  }
  return out;
}

void delete_session(std::string_view id) {
  if (!is_plain_session_id(id)) return;
  std::error_code ec;
  // Removing a session that is already gone is not an error.
  fs::remove(session_file(id), ec);
}

// Built once, on the first call. The views point at string literals and stay valid for the whole
// run.
const std::vector<std::string_view>& interview_field_keys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> k;
    for (const Step& s : kSteps) k.push_back(s.key);
    return k;
  }();
  return keys;
}

InterviewQuestion get_question(const EntityCreationSession& session) {
  // The test comes before the index, so a finished session gets the closing text and does not read
  // past the table.
  if (session.current_step >= kInterviewSteps) return {"Creation complete!", "Your entity is ready."};
  const Step& step = kSteps[session.current_step];
  return {replace_all(step.question, "{entity_name}", session.entity_name), std::string(step.help)};
}

// A later answer replaces the earlier one for the same key. An unknown key returns false and
// leaves the draft untouched.
bool store_answer_for_field(NarrativeDraft& d, std::string_view key, std::string text) {
  std::optional<std::string>* target = nullptr;
  if (key == "profile") target = &d.profile;
  if (key == "goals") target = &d.goals;
  if (key == "active_context") target = &d.active_context;
  if (key == "operating_rules") target = &d.operating_rules;
  if (key == "notes") target = &d.notes;
  if (key == "content_pipeline") target = &d.content_pipeline;
  if (key == "local_path") target = &d.local_path;
  if (!target) return false;
  *target = std::move(text);
  return true;
}

CreationProgress interview_progress(const EntityCreationSession& session) {
  // The set counts a question answered twice once. Its views point into the session's strings,
  // which outlive it.
  std::set<std::string_view> answered;
  const auto& keys = interview_field_keys();
  for (const std::string& entry : session.answered_fields) {
    // Names that are not interview keys do not count as progress.
    if (std::find(keys.begin(), keys.end(), entry) != keys.end()) answered.insert(entry);
  }
  CreationProgress p;
  p.answered = answered.size();
  // The cast to float matters: in whole numbers the quotient would stay 0 until the last answer.
  // The fraction is cut off, so 3 answers of 7 give 42.
  p.percent = static_cast<uint8_t>(std::min<uint64_t>(
      100, static_cast<uint64_t>(static_cast<float>(p.answered) / kInterviewSteps * 100.0f)));
  return p;
}

std::string extraction_prompt(const EntityCreationSession& session) {
  // The doubled braces are fmt's way to write a single one. Steps are stored from 0 and shown from
  // 1. The field names in the text are the keys store_answer_for_field accepts, so the two lists
  // must change together.
  return fmt::format(
      "You are extracting entity narrative fields from a user's answer during entity creation.\n"
      "Entity: {}\n"
      "Current step: {} of {}\n"
      "\n"
      "Extract information into these fields where applicable:\n"
      "- profile: What is this entity? What does it do?\n"
      "- goals: What should it achieve?\n"
      "- active_context: Current situation, stage, challenges\n"
      "- operating_rules: Rules, constraints, principles\n"
      "- notes: Additional context\n"
      "- content_pipeline: Communication strategy\n"
      "- local_path: Local filesystem path\n"
      "\n"
      "Return ONLY a JSON object with the fields you found. Empty fields should be omitted.\n"
      "Example: {{\"profile\": \"...\", \"goals\": \"...\"}}",
      session.entity_name, session.current_step + 1, kInterviewSteps);
}

// Other characters are dropped and not replaced: "My Shop 2" becomes "myshop2". A name wholly in
// another script leaves an empty string, so callers need a fallback.
std::string slugify_run_together(std::string_view text) {
  std::string out;
  for (char c : ascii_lower(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') out += c;
  }
  return out;
}

// Compares whole components: "a/../b" has one, "a..b" does not.
bool has_parent_component(std::string_view path) {
  for (const auto& part : fs::path(std::string(path))) {
    if (part == "..") return true;
  }
  return false;
}

// Blank text leads to a folder named after the entity, "~/" is expanded, and an absolute path is
// returned as typed apart from the trimming. Other text is taken as a folder's name and not as a
// relative path: "projects/shop" becomes the project folder "projectsshop".
std::string normalize_local_path_input(std::string_view text, std::string_view entity_name,
                                       std::string_view fallback_slug, std::string_view workspace_id) {
  const std::string trimmed(trim_unicode(text));
  const auto own_folder = [&](std::string_view of) {
    std::string slug = slugify_run_together(of);
    // Text such as "~" alone leaves no slug, and the caller's fallback then names the folder.
    if (slug.empty()) slug = std::string(fallback_slug);
    return policy::project_folder(workspace_id, slug).string();
  };
  if (trimmed.empty()) return own_folder(entity_name);
  std::string path = trimmed.starts_with("~/") ? home_or_tmp() + "/" + trimmed.substr(2) : trimmed;
  if (path.starts_with("/")) return path;
  return own_folder(trimmed);
}

// The checks add up to 80 points and the three stacks to 18, so the score peaks at 98 and fits the
// uint8_t below. With a name, a profile, goals and one stack filled it is 10 + 15 + 20 + 6 = 51,
// and Stage, SuccessCriteria and Asset are missing.
void refresh_creation_readiness(Entity& e) {
  const EntitySetup& s = e.setup;
  unsigned score = 0;
  std::vector<ReadinessItem> missing;
  const auto check = [&](bool passed, unsigned points, std::optional<ReadinessItem> item) {
    if (passed) {
      score += points;
    } else if (item) {
      missing.push_back(*item);
    }
  };
  // A blank name costs its points but has no item to list as missing.
  check(!trim_unicode(e.name).empty(), 10, std::nullopt);
  // Either source is enough here and in the next two checks, so interview answers count as much as
  // the other fields.
  check(filled(s.what_it_is) || filled(e.profile), 15, ReadinessItem::WhatItIs);
  check(filled(s.primary_goal) || filled(e.goals), 20, ReadinessItem::PrimaryGoal);
  check(filled(e.stage) || filled(e.active_context), 10, ReadinessItem::Stage);
  check(filled(s.success_criteria), 10, ReadinessItem::SuccessCriteria);
  // One asset earns the full 15 points, and further ones add nothing.
  check(!e.domains.empty() || filled(s.primary_domain) || filled(s.primary_email) || filled(s.repo_path) ||
            filled(e.local_path),
        15, ReadinessItem::Asset);
  unsigned stacks = 0;
  for (const auto* stack : {&s.backend_stack, &s.frontend_stack, &s.database_stack}) {
    if (filled(*stack)) ++stacks;
  }
  score += 6 * stacks;
  // One stack is enough to keep this item off the list, though each further one still adds 6
  // points.
  if (stacks == 0) missing.push_back(ReadinessItem::DirectorContext);
  // Replaces the earlier readiness as a whole; the missing items keep the order of the checks
  // above.
  e.readiness =
      make_readiness(static_cast<uint8_t>(score), std::move(missing), ReadinessAsker::CreationInterview);
}

}  // namespace qv::gateway
