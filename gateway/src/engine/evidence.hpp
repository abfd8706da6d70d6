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
  std::optional<std::string> fingerprint;  // the unstaged diff summary, "" for a clean tree
  std::set<std::string> dirty_paths;
};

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
boost::asio::awaitable<std::optional<std::string>> git(std::shared_ptr<const FileDescriptor> folder, std::vector<std::string> args);

// The one-line summary of unstaged changes, trimmed; none when git gave nothing.
boost::asio::awaitable<std::optional<std::string>> dirty_fingerprint(std::shared_ptr<const FileDescriptor> folder);

// Files changed, insertions and deletions of a "git diff --shortstat" line; unreadable parts are 0.
ShortStat parse_shortstat(std::string_view text);

// The paths of "git status --porcelain" output, as git printed them, sorted and unique.
std::set<std::string> porcelain_paths(std::string_view text);

// The state before a run; none when the folder is not a git work tree.
boost::asio::awaitable<std::optional<GitBaseline>> snapshot(std::shared_ptr<const FileDescriptor> folder);

// What the run changed since `baseline`; without one, a pack that says "not git".
boost::asio::awaitable<EvidencePack> collect(std::shared_ptr<const FileDescriptor> folder, std::optional<GitBaseline> baseline);

}  // namespace qv::gateway::evidence

QV_JSON_CODEC(qv::gateway::evidence::EvidencePack);
