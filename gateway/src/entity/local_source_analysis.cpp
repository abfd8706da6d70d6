/*
 * Supplies the steps around a coding-agent session in a local folder. recent_history asks git for
 * the latest commits, local_analysis_prompt puts them into the request, and
 * local_draft_from_answer turns the agent's reply into a draft. When the reply holds no readable
 * draft, one is built from the name hint or folder name and the README. The functions share no
 * changing state; what one produces reaches the next as an argument.
 */
#include "gateway/src/entity/local_source_analysis.hpp"

#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "gateway/src/policy/repository_git.hpp"

namespace qv::gateway {

namespace fs = std::filesystem;

namespace {

constexpr size_t kSuggestionsKept = 8;
constexpr size_t kReadmeChars = 2000;
constexpr size_t kDescriptionChars = 420;
constexpr std::chrono::seconds kHistoryTimeout{20};
// Twenty subject lines; a longer answer is cut, with a marker saying so.
constexpr size_t kHistoryBytes = 16 * 1024;

std::optional<std::string> readme_description(const FileDescriptor* opened) {
  if (!opened) return std::nullopt;
  // The first name that reads as UTF-8 decides: if its opening holds only headings and blank
  // lines, the later names are not tried.
  for (const char* name : {"README.md", "README", "readme.md"}) {
    auto text = read_file_at(opened->get(), name);
    if (!text || !is_valid_utf8(*text)) continue;
    std::istringstream lines(leading_chars(*text, kReadmeChars));
    std::string line;
    std::string joined;
    int taken = 0;
    while (taken < 4 && std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::string_view kept = trim_unicode(line);
      // The lines "# Acme", "", "Tracks ships." and "Runs daily." give "Tracks ships. Runs
      // daily."; skipped lines do not use up the four.
      if (kept.empty() || kept.starts_with('#')) continue;
      if (!joined.empty()) joined += ' ';
      joined += kept;
      ++taken;
    }
    // Cut by characters, not bytes, so a multi-byte character is not split.
    std::string description = leading_chars(joined, kDescriptionChars);
    if (description.empty()) return std::nullopt;
    return description;
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> recent_history(
    std::shared_ptr<const FileDescriptor> opened) {
  policy::RepositoryGitCall call;
  call.args = {"log", "--oneline", "--no-decorate", "--no-color", "-20"};
  call.timeout = kHistoryTimeout;
  call.capture_limit = kHistoryBytes;
  call.search_upwards = false;
  auto ran = co_await policy::run_repository_git(std::move(opened), std::move(call));
  // A failed run only costs the prompt its history section; the caller gets none and no error
  // text.
  if (!ran || !ran->success()) co_return std::nullopt;
  const std::string_view lines = trim_unicode(ran->out);
  if (lines.empty()) co_return std::nullopt;
  co_return std::string(lines);
}

std::string folder_name(const fs::path& folder) {
  fs::path p = folder;
  // "/srv/acme/" names the folder "acme" as well.
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  // For "/" there is no component to take, so the name is empty and the fixed text below is used.
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return "Imported project";
  return lossy_utf8(name);
}

std::string local_analysis_prompt(const std::optional<std::string>& name_hint,
                                  const std::vector<std::string>& links,
                                  const std::optional<std::string>& history) {
  std::string prompt;
  if (name_hint) prompt += fmt::format("The operator calls this project \"{}\".\n\n", *name_hint);
  prompt +=
      "You are onboarding an existing project into an operations platform. Analyze the repository in the "
      "current "
      "working directory: read the README and any docs, the dependency manifests (package.json, Cargo.toml, "
      "pyproject.toml, \u2026), the top-level file tree, and \u2014 if this is a git repo \u2014 the recent "
      "history "
      "below. This is a read-only analysis: do not create, modify, or delete any files.";
  if (history) prompt += fmt::format("\n\nRecent history (`git log --oneline -20`):\n```\n{}\n```", *history);
  // links_block brings its own leading line feeds, or is empty, so no separator goes before it;
  // the reply instruction gets its blank line from the step after.
  prompt += links_block(links);
  prompt += "\n\n";
  prompt += import_reply_instruction();
  return prompt;
}

EntityImportDraft fallback_local_draft(const fs::path& folder, const FileDescriptor* opened,
                                       const std::optional<std::string>& name_hint) {
  EntityImportDraft draft;
  draft.name = name_hint ? *name_hint : folder_name(folder);
  draft.description = readme_description(opened);
  draft.summary =
      "Automatic analysis did not return a usable result; this draft holds only the folder name and README "
      "excerpt. "
      "Edit it before committing.";
  return draft;
}

EntityImportDraft local_draft_from_answer(std::string_view answer, const std::string& folder,
                                          const FileDescriptor* opened,
                                          const std::optional<std::string>& name_hint) {
  std::optional<EntityImportDraft> parsed = parse_import_draft(answer);
  EntityImportDraft draft = parsed ? std::move(*parsed) : fallback_local_draft(folder, opened, name_hint);
  // The agent's idea of where the project lives never wins over the folder it was run in.
  draft.setup.repo_path = folder;
  if (trim_unicode(draft.name).empty()) draft.name = name_hint ? *name_hint : folder_name(folder);
  // The excess is cut from the end, so the first eight suggestions stay. Without the size test,
  // resize would pad a shorter list with empty suggestions.
  if (draft.suggested_tasks.size() > kSuggestionsKept) draft.suggested_tasks.resize(kSuggestionsKept);
  return draft;
}

std::string local_analysis_failure(bool timed_out, std::chrono::milliseconds limit, const std::string& status,
                                   const std::optional<std::string>& error) {
  // A time-out is reported ahead of the session's own error. The limit is cut to whole seconds:
  // 900000 ms prints as 900, and 1500 ms as 1.
  if (timed_out) {
    return fmt::format(
        "Analysis timed out after {} seconds. Try again, or create the entity manually and attach the repo "
        "path.",
        std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }
  if (error) return *error;
  return fmt::format("The analysis agent did not finish (status: {}).", status);
}

}  // namespace qv::gateway
