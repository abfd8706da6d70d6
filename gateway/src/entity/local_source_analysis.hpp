#pragma once
// The local road of an import analysis, apart from running the agent: the folder's recent history,
// what a read-only coding-agent session in the folder is asked, and how its final answer becomes the
// draft (a draft from the folder's name and README when the answer holds none).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/files.hpp"
#include "gateway/src/entity/import_draft.hpp"

namespace qv::gateway {

inline constexpr std::chrono::seconds kLocalAnalysisLimit{900};
inline constexpr uint32_t kLocalAnalysisTurns = 30;
inline constexpr uint64_t kLocalAnalysisIdleSecs = 300;

// The folder's last component (invalid UTF-8 replaced); "Imported project" when it has none.
std::string folder_name(const std::filesystem::path& folder);

// The last twenty commits of the repository in the opened `folder` as `git log --oneline` prints them; none
// when `folder` is no repository itself (one above it does not count), has no commit, or git fails.
// The agent has no shell, so the gateway asks git itself, and runs it so that nothing the
// repository holds can make it start a program (policy/repository_git.hpp).
boost::asio::awaitable<std::optional<std::string>> recent_history(
    std::shared_ptr<const FileDescriptor> folder);

// What the agent is asked: the name hint when given, a read-only inspection of the working folder,
// the recent history when there is one, the links paragraph and the reply instruction.
std::string local_analysis_prompt(const std::optional<std::string>& name_hint,
                                  const std::vector<std::string>& links,
                                  const std::optional<std::string>& history = std::nullopt);

// The draft when the agent gave none: the hint or the name of `folder`, up to four text lines of the
// first README.md, README or readme.md that reads as UTF-8, and a notice that it is a fallback. The
// README is read from `opened` (the folder as the host gate approved and opened it), a regular file
// in it and never through a link, whatever the path has become; without `opened` none is read.
EntityImportDraft fallback_local_draft(const std::filesystem::path& folder, const FileDescriptor* opened,
                                       const std::optional<std::string>& name_hint);

// The draft from the agent's final answer (the fallback when it holds none), with `setup.repoPath`
// the folder whatever the agent wrote, a blank name replaced by the hint or the folder's name, and
// at most eight suggestions.
EntityImportDraft local_draft_from_answer(std::string_view answer, const std::string& folder,
                                          const FileDescriptor* opened,
                                          const std::optional<std::string>& name_hint);

// The job's error when the session did not complete: the time-out text (naming `limit`), else the
// session's error, else its status.
std::string local_analysis_failure(bool timed_out, std::chrono::milliseconds limit, const std::string& status,
                                   const std::optional<std::string>& error);

}  // namespace qv::gateway
