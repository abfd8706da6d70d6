#pragma once
// Git run by the gateway itself on a repository that a run or a user controls: the evidence of a run,
// the history an import analysis reads. Git starts programs its configuration names (content
// filters, text conversions, external diffs, an fsmonitor, hooks, a pager, signature programs, ssh
// commands, credential helpers, ...), and a repository's configuration is its owner's to write, so
// a run could have the gateway start what it likes, outside any sandbox the run had.
//
// So git never reads the repository's configuration here. It runs on a private copy of the
// repository's git folder that the gateway makes for the call: a configuration the gateway writes
// (the few settings that say how to read the repository: its format and object hash, and how files
// are compared, taken from the repository's and checked to be plain words), the current HEAD, and
// links to the repository's objects, references and index through descriptors git is handed, so
// nothing the repository's configuration, attributes file or hooks folder names is ever seen.
// Submodules are not entered (each would be another repository, read with its own configuration);
// signatures are not checked; no transport is allowed; neither the system's nor the user's git
// configuration is read, nor any GIT_* variable of the gateway's.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/files.hpp"
#include "common/process.hpp"
#include "common/result.hpp"

namespace qv::gateway::policy {

struct RepositoryGitCall {
  // The command and its arguments ("status", "--porcelain"). The guards the command needs go in
  // after the command's name: "--ignore-submodules=all" for status and diff, "--no-ext-diff" and
  // "--no-textconv" for diff, log and show, "--no-show-signature" for log and show.
  std::vector<std::string> args;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  size_t capture_limit = 8 * 1024 * 1024;
  // Whether a repository that holds the folder counts too (git's own search upwards, which stops at
  // the root and at the edge of the file system), or only the folder's own `.git`.
  bool search_upwards = true;
};

// Runs git for `call` on the repository of the opened `folder` as said above, in the repository's
// top folder (a `.git` folder, or a `.git` file naming the git folder, as linked work trees and
// submodules have). Fails when there is no folder or no repository, when its settings cannot be read
// or its HEAD is not a file, and when git cannot start; git's own failure is the result's.
boost::asio::awaitable<Result<ProcessResult>> run_repository_git(std::shared_ptr<const FileDescriptor> folder,
                                                                 RepositoryGitCall call);

}  // namespace qv::gateway::policy
