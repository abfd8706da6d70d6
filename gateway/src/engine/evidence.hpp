#pragma once
// What a coding-agent run really changed in its folder, measured with git rather than taken from the
// agent's own words: a baseline before the session and the difference after it.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/files.hpp"
#include "common/json/record.hpp"

namespace qv::gateway::evidence {

struct GitBaseline {
  std::optional<std::string> head;         // absent in a repository without commits
  std::optional<std::string> fingerprint;  // what is uncommitted, see dirty_fingerprint
  std::set<std::string> dirty_paths;

  bool operator==(const GitBaseline&) const = default;
};

// A baseline as a run's record keeps it, so that a run that ended while the gateway was down is
// judged against its own start.
struct StoredBaseline {
  std::optional<std::string> head;
  std::optional<std::string> fingerprint;
  std::vector<std::string> dirty_paths;
};

StoredBaseline stored_baseline(const GitBaseline& baseline);
GitBaseline from_stored(StoredBaseline stored);

struct EvidencePack {
  bool is_git = false;
  uint32_t commits = 0;
  uint32_t files_changed = 0;
  uint32_t insertions = 0;
  uint32_t deletions = 0;
  std::vector<std::string> dirty_delta;  // newly uncommitted paths, sorted
  bool dirty_content_changed = false;

  bool operator==(const EvidencePack&) const = default;
};

struct ShortStat {
  uint32_t files_changed = 0;
  uint32_t insertions = 0;
  uint32_t deletions = 0;

  bool operator==(const ShortStat&) const = default;
};

// Runs `git` with `args` on the repository of the opened `folder` (it or one holding it), so that
// nothing the repository holds can make it start a program (policy/repository_git.hpp), for at most
// 60 s; its standard output when it exited with 0, else none. Failures are silent by design: no
// repository is no evidence.
boost::asio::awaitable<std::optional<std::string>> git(std::shared_ptr<const FileDescriptor> folder,
                                                       std::vector<std::string> args);

// A digest of everything uncommitted: the status of each changed or untracked path with the object
// names HEAD and the index hold for it, and the content of each such file the work tree has. A line
// counts summary would miss a rewrite of the same size and every untracked file's content; this
// changes with any of them. None when git gave nothing.
boost::asio::awaitable<std::optional<std::string>> dirty_fingerprint(
    std::shared_ptr<const FileDescriptor> folder);

// The paths of a "git status --porcelain=v2 -z" output whose file the work tree holds (submodules
// left out), as git printed them.
std::vector<std::string> work_tree_paths(std::string_view status);

// Files changed, insertions and deletions of a "git diff --shortstat" line; unreadable parts are 0.
ShortStat parse_shortstat(std::string_view text);

// The paths of "git status --porcelain" output, as git printed them, sorted and unique.
std::set<std::string> porcelain_paths(std::string_view text);

// The state before a run; none when the folder is not a git work tree.
boost::asio::awaitable<std::optional<GitBaseline>> snapshot(std::shared_ptr<const FileDescriptor> folder);

// What the run changed since `baseline`; without one, a pack that says "not git".
boost::asio::awaitable<EvidencePack> collect(std::shared_ptr<const FileDescriptor> folder,
                                             std::optional<GitBaseline> baseline);

// Which runs work in which folder now. A run's evidence is the change of its folder between its
// start and its end, so it is its own only when no other run worked there meanwhile: each run holds
// a use of its folder for as long as it works there, and a use learns of any other run's use of the
// same folder that overlapped it. Uses of one run (its measurement and its session) do not count
// against each other.
class FolderUse {
 public:
  FolderUse() = default;
  // The folder is known by its device and inode, whatever path led to it; none when it cannot be read.
  static FolderUse enter(const FileDescriptor& folder, std::string run_id);
  FolderUse(FolderUse&& other) noexcept;
  FolderUse& operator=(FolderUse&& other) noexcept;
  FolderUse(const FolderUse&) = delete;
  FolderUse& operator=(const FolderUse&) = delete;
  ~FolderUse();

  // Whether another run worked in the folder at some moment of this use.
  bool shared() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// What a task says when its run's change cannot be told from another run's.
inline constexpr std::string_view kSharedFolderReason =
    "another run worked in the same folder at the same time, so this run's changes cannot be told from its";

}  // namespace qv::gateway::evidence

QV_JSON_CODEC(qv::gateway::evidence::EvidencePack);
QV_JSON_CODEC(qv::gateway::evidence::StoredBaseline);
